/*
 * Creates the shared worker pool on first use; concurrent first callers still get one pool.
 */
#include "desktop/account/blocking_pool.hpp"

namespace vtr::account {

commands::TaskPool& blocking_pool() {
  static auto* pool = new commands::TaskPool(64);
  return *pool;
}

}  // namespace vtr::account
