#pragma once
// A headless browser of our own for one claimed work order: a fresh profile and context, pages
// confined to the order's exact origins, and only two actions, reading the page and clicking
// one offered control. Every step and every request first asks the host's authority hook;
// every click first passes the host's admission hook.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "runtime/work_orders/cdp.hpp"
#include "runtime/work_orders/decision.hpp"
#include "runtime/work_orders/errors.hpp"

namespace vtr::work_orders {

// "https://" and the network location as written; refused "browser_origin_invalid" unless the
// URL is https with a host, no user or password, no backslash and nothing at or below a blank.
std::string exact_origin(std::string_view url);

// Whether the browser executable is present and executable.
bool browser_dependency_present();

struct ElementFacts {
  std::string label;
  std::optional<std::string> href;
  bool form = false;
  std::string tag;
  bool operator==(const ElementFacts&) const = default;
  nlohmann::ordered_json to_json() const;
};

using AuthorizeHook = std::function<bool(const std::string& order_id, const std::string& session_id)>;
using AdmitHook = std::function<bool(const nlohmann::json& effect, const std::string& effect_digest)>;

class OwnedBrowser {
 public:
  OwnedBrowser(std::string order_id, std::string goal, std::vector<std::string> origins, AuthorizeHook authorize,
               AdmitHook admit_effect);
  ~OwnedBrowser();
  OwnedBrowser(const OwnedBrowser&) = delete;
  OwnedBrowser& operator=(const OwnedBrowser&) = delete;

  const std::string& session_id() const { return session_id_; }
  void start(const std::string& url);
  decision::Observation observe();
  void click(const decision::Candidate& candidate, const std::string& invocation_id);
  // Closes the browser and removes its profile; a failed close is thrown after the clean-up.
  void close();

 private:
  struct Page {
    std::string target_id;
    std::string session;
    std::string frame_id;
    bool loading = false;
    bool stopped_once = false;     // its main frame finished a load
    std::set<std::string> loaded;  // loaders whose DOMContentLoaded came
  };
  struct Handle {
    int context_id = 0;
    int index = 0;
    ElementFacts facts;
  };

  void check();
  std::string page_url();
  void launch();
  void on_message(const nlohmann::json& message);
  void on_attached(const nlohmann::json& params);
  void on_request_paused(const nlohmann::json& params, const std::string& session);
  bool request_allowed(const nlohmann::json& params);
  // A document's body, or nothing when it is larger than a run holds.
  std::optional<std::string> document_body(const std::string& request_id, const std::string& session,
                                           const nlohmann::json& headers);
  Page* page_by_session(const std::string& session);
  void drop_observation();
  void settle();
  void shutdown_browser(bool& returned);
  void watch_memory();
  void stop_memory_watch();

  std::string order_id_, goal_;
  std::set<std::string> origins_;
  AuthorizeHook authorize_;
  AdmitHook admit_effect_;
  std::string session_id_;

  bool started_ = false;
  bool uncertain_ = false;
  std::filesystem::path profile_;
  std::optional<vtr::process::Child> child_;
  std::unique_ptr<cdp::Connection> cdp_;
  std::thread memory_watch_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;
  std::atomic<bool> over_memory_{false};
  std::string context_id_;
  std::vector<Page> pages_;
  std::set<std::string> closing_;  // sessions of pages over the limit, closed before they load
  std::string current_;  // target id of the current page
  bool first_page_seen_ = false;
  std::optional<decision::Observation> observation_;
  std::map<std::string, Handle> handles_;
  std::string page_session_of_handles_;
};

}  // namespace vtr::work_orders
