// One token verified from many threads at once is accepted exactly once (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/core/assertions.hpp"

namespace {

TEST(NonceRace, OneTokenFromManyThreadsVerifiesOnce) {
  const std::string secret(32, 's');
  auto now = vtr::core::utc(vtr::time::from_unix_seconds(1700000000));
  for (vtr::core::NonceStore* store : {static_cast<vtr::core::NonceStore*>(nullptr),
                                       static_cast<vtr::core::NonceStore*>(new vtr::core::LruNonceStore(4))}) {
    vtr::core::SignRequest r{"u", "", "r", "/x", "GET", 60, now, std::nullopt, std::nullopt};
    std::string token = vtr::core::sign_assertion(secret, r).value();
    std::atomic<int> accepted{0}, replayed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto v = vtr::core::verify_assertion(secret, token, {"/x", "GET", now, store});
        if (v) ++accepted;
        else if (v.error().reason == vtr::core::AssertionReason::replayed) ++replayed;
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(replayed.load(), 15);
    delete store;
  }
}

}  // namespace
