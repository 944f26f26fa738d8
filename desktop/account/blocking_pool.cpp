#include "desktop/account/blocking_pool.hpp"

namespace vtr::account {

desktop::commands::TaskPool& blocking_pool() {
  static auto* pool = new desktop::commands::TaskPool(64);
  return *pool;
}

}  // namespace vtr::account
