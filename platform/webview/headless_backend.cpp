// The headless backend: windows are the core's records and the main loop is a plain queue.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/webview/core.hpp"

namespace webview {
namespace detail {

namespace {
// Runs posted functions in order on the thread that calls run_loop, with one mutex guarding the
// queue and both flags. quit_loop ends the loop, while close_queue makes later posts fail and
// discards what still waits. The base-class methods at the end call straight into the core or, for
// page_eval, report an error.
class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(Core& core) : Backend(core) {}
  bool post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    q_.push_back(std::move(fn));
    cv_.notify_one();
    return true;
  }
  void run_loop() override {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || !q_.empty(); });
        // Quitting wins over queued work: functions still waiting stay unrun, and quit_ is never
        // reset, so a later run_loop returns at once.
        if (quit_) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      // Runs with the mutex released, so the function may itself call post or quit_loop without
      // deadlocking.
      fn();
    }
  }
  void quit_loop() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void close_queue() override {
    // Declared outside the locked block so that the discarded functions are destroyed after
    // unlocking; a captured object whose destructor posts would otherwise lock mu_ twice.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(q_);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool quit_ = false;
  bool closed_ = false;
};
}  // namespace

std::unique_ptr<Backend> make_headless_backend(Core& core) { return std::make_unique<HeadlessBackend>(core); }

void Backend::user_close(const std::string& label, std::function<void(bool)> done) { done(core_.request_close(label)); }

vtr::Status Backend::click(bool tray, const std::string& id) {
  return tray ? core_.click_tray_menu(id) : core_.click_menu(id);
}

void Backend::page_eval(const std::string&, const std::string&, std::chrono::milliseconds,
                        std::function<void(vtr::Result<Json, std::string>)> done) {
  done(vtr::err(std::string("page_eval needs the gtk web view")));
}

}  // namespace detail
}  // namespace webview
