#include "runtime/work_orders/browser.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "common/codec/codec.hpp"
#include "common/crypto/crypto.hpp"
#include "common/log/log.hpp"
#include "common/text/text.hpp"
#include "runtime/core/canonical.hpp"
#include "runtime/core/redact.hpp"
#include "runtime/work_orders/browser_locator.hpp"
#include "runtime/work_orders/gateway.hpp"
#include "runtime/work_orders/processes.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vtr::work_orders {
namespace {

constexpr auto kActionTimeout = 5000ms;
constexpr auto kNavigationTimeout = 15000ms;
constexpr auto kLaunchTimeout = 30000ms;
// Protocol housekeeping (a target's set-up, reading its address) is no page action; a busy
// machine may take longer than an action's limit over it.
constexpr auto kSetupTimeout = 15000ms;
constexpr std::size_t kMaxPages = 4;
// How long a click may take to begin a navigation or open a page before it counts as having none.
constexpr auto kClickEffectWait = 1000ms;
constexpr const char* kWorld = "vtr-observer";
// Found by no resolver: the host resolver rules answer every name but the origins' with "not found".
constexpr const char* kNoProxy = "http://no-proxy.invalid:9";
// What the browser and everything it started may hold for themselves; a page that allocates
// without end takes the whole machine otherwise. Looked at this often, a page overshoots it
// by at most what it can fill in that time.
constexpr std::uint64_t kMemoryLimit = 2ull << 30;
constexpr auto kMemoryPoll = 100ms;
// A document is held whole in the bridge while its policy is added: far more than any page an
// order reads (its first 100 controls and 4000 characters of text), far less than the bridge's memory.
constexpr std::size_t kMaxDocumentBytes = 8u << 20;
constexpr int kBodyPiece = 1 << 20;

// Runs in every document before its own scripts. WebSockets get a constructor that always
// throws: their handshake is not intercepted, and a URL alone can carry data anywhere.
constexpr const char* kInitScript = R"JS((() => {
  const lock = (name, value) => {
    try { Object.defineProperty(globalThis, name, { value, writable: false, configurable: false }); } catch (e) {}
  };
  lock('RTCPeerConnection', undefined);
  lock('webkitRTCPeerConnection', undefined);
  lock('WebTransport', undefined);
  lock('WebSocket', function WebSocket() { throw new DOMException('WebSocket is not available', 'SecurityError'); });
})();)JS";

// Documents may connect nowhere and start no worker of any kind.
constexpr const char* kDocumentPolicy = "connect-src 'none'; worker-src 'none'";

// In the isolated world: the candidates' facts, with the elements kept for a later click.
constexpr const char* kObserveScript = R"JS((() => {
  const cut = (text, n) => Array.from(text).slice(0, n).join('');
  const facts = (el) => {
    const aria = el.getAttribute('aria-label');
    const raw = aria ? aria : (el.innerText || '');
    return {
      label: cut(raw.trim(), 300),
      href: el.hasAttribute('href') && typeof el.href === 'string' ? el.href : null,
      form: !!el.closest('form'),
      tag: el.tagName,
    };
  };
  const usable = (el) => {
    const r = el.getBoundingClientRect();
    const visible = r.width > 0 && r.height > 0 && el.checkVisibility({ visibilityProperty: true });
    const enabled = !el.disabled && el.getAttribute('aria-disabled') !== 'true';
    return { visible, enabled };
  };
  globalThis.__facts = facts;
  globalThis.__usable = usable;
  const all = Array.from(document.querySelectorAll('a[href], button, [role="button"], summary')).slice(0, 100);
  globalThis.__kept = all;
  const body = document.body ? (document.body.innerText || '') : '';
  return JSON.stringify({
    items: all.map((el) => Object.assign(facts(el), usable(el))),
    context: cut(body.slice(0, 8000), 4000),
  });
})())JS";

bool ldh_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool ip_literal(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    return true;
  }
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// The host part of an exact origin ("https://host[:port]").
std::string origin_host(const std::string& origin) {
  std::string netloc = origin.substr(8);
  if (!netloc.empty() && netloc.front() == '[') return netloc.substr(0, netloc.find(']') + 1);
  return netloc.substr(0, netloc.find(':'));
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool resource_allowed(const std::string& type) {
  static const std::set<std::string> allowed{"font", "image", "media", "script", "document", "stylesheet"};
  return allowed.count(vtr::text::ascii_lower(type)) > 0;
}

}  // namespace

std::string exact_origin(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 32 || c == '\\') refuse("browser_origin_invalid");
  if (url.size() < 8 || !vtr::text::equals_ignore_ascii_case(url.substr(0, 8), "https://")) refuse("browser_origin_invalid");
  std::string_view rest = url.substr(8);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (netloc.find('@') != std::string_view::npos) refuse("browser_origin_invalid");
  std::string_view host = netloc;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) refuse("browser_origin_invalid");
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) refuse("browser_origin_invalid");
  return "https://" + std::string(netloc);
}

bool browser_dependency_present() {
  std::string exe = browser_executable();
  struct stat st {};
  return ::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(exe.c_str(), X_OK) == 0;
}

nlohmann::ordered_json ElementFacts::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["label"] = label;
  j["href"] = href ? nlohmann::ordered_json(*href) : nlohmann::ordered_json();
  j["form"] = form;
  j["tag"] = tag;
  return j;
}

OwnedBrowser::OwnedBrowser(std::string order_id, std::string goal, std::vector<std::string> origins,
                           AuthorizeHook authorize, AdmitHook admit_effect)
    : order_id_(std::move(order_id)),
      goal_(std::move(goal)),
      authorize_(std::move(authorize)),
      admit_effect_(std::move(admit_effect)),
      session_id_(vtr::crypto::uuid_v4_hex()) {
  if (order_id_.empty() || !authorize_ || !admit_effect_) refuse("browser_host_authority_required");
  if (origins.empty()) refuse("browser_exact_origins_required");
  for (const auto& o : origins) {
    std::string exact;
    try {
      exact = exact_origin(o);
    } catch (const WorkOrderError&) {
      refuse("browser_exact_origins_required");
    }
    if (exact != o) refuse("browser_exact_origins_required");
    origins_.insert(o);
  }
}

OwnedBrowser::~OwnedBrowser() {
  try {
    close();
  } catch (...) {
  }
}

OwnedBrowser::Page* OwnedBrowser::page_by_session(const std::string& session) {
  for (auto& p : pages_)
    if (p.session == session) return &p;
  return nullptr;
}

std::string OwnedBrowser::page_url() {
  auto info = cdp_->call("Target.getTargetInfo", {{"targetId", current_}}, {}, kSetupTimeout);
  return info["targetInfo"].value("url", std::string());
}

void OwnedBrowser::check() {
  if (over_memory_) fail("browser_memory_limit_exceeded");
  if (uncertain_ || !authorize_(order_id_, session_id_)) refuse("browser_current_authority_required");
  if (!cdp_ || current_.empty()) return;
  std::string url = page_url();
  // A page that a click opened has no address until its first document comes.
  if (url == "about:blank" || url.empty()) return;
  if (!origins_.count(exact_origin(url))) refuse("browser_location_out_of_scope");
}

bool OwnedBrowser::request_allowed(const nlohmann::json& params) {
  try {
    check();
    const auto& request = params.at("request");
    std::string method = request.at("method").get<std::string>();
    if (method != "GET" && method != "HEAD") return false;
    if (!resource_allowed(params.at("resourceType").get<std::string>())) return false;
    return origins_.count(exact_origin(request.at("url").get<std::string>())) > 0;
  } catch (const std::exception& e) {
    vtr::log::get("desktop_runtime.work_orders")->debug("request refused by: {}", e.what());
    return false;
  } catch (...) {
    return false;
  }
}

void OwnedBrowser::on_request_paused(const nlohmann::json& params, const std::string& session) {
  std::string id = params.value("requestId", std::string());
  if (closing_.count(session)) {
    cdp_->send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}}, session);
    return;
  }
  if (params.contains("responseStatusCode") || params.contains("responseErrorReason")) {
    // A document's answer: the same answer with the connection and worker policy added.
    int status = params.value("responseStatusCode", 0);
    if (params.contains("responseErrorReason") || (status >= 300 && status < 400)) {
      cdp_->send("Fetch.continueRequest", {{"requestId", id}}, session);
      return;
    }
    try {
      nlohmann::json headers = params.value("responseHeaders", nlohmann::json::array());
      std::optional<std::string> body = document_body(id, session, headers);
      if (!body) {
        vtr::log::get("desktop_runtime.work_orders")->warn("a document over {} bytes was refused", kMaxDocumentBytes);
        cdp_->send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}}, session);
        return;
      }
      headers.push_back({{"name", "Content-Security-Policy"}, {"value", kDocumentPolicy}});
      cdp_->send("Fetch.fulfillRequest",
                 {{"requestId", id},
                  {"responseCode", status},
                  {"responseHeaders", headers},
                  {"body", vtr::codec::base64_encode(*body)}},
                 session);
    } catch (...) {
      cdp_->send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}}, session);
    }
    return;
  }
  if (request_allowed(params)) {
    cdp_->send("Fetch.continueRequest", {{"requestId", id}}, session);
  } else {
    cdp_->send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}}, session);
  }
}

std::optional<std::string> OwnedBrowser::document_body(const std::string& request_id, const std::string& session,
                                                       const nlohmann::json& headers) {
  for (const auto& h : headers) {
    if (!h.is_object() || !vtr::text::equals_ignore_ascii_case(h.value("name", std::string()), "content-length")) continue;
    std::string value = h.value("value", std::string());
    if (value.size() > 12 || std::strtoull(value.c_str(), nullptr, 10) > kMaxDocumentBytes) return std::nullopt;
  }
  // Read in pieces, so that a body without a length, or with a false one, is never held whole.
  auto stream = cdp_->call("Fetch.takeResponseBodyAsStream", {{"requestId", request_id}}, session);
  std::string handle = stream.at("stream").get<std::string>();
  std::string body;
  bool whole = false;
  try {
    while (!whole && body.size() <= kMaxDocumentBytes) {
      auto piece = cdp_->call("IO.read", {{"handle", handle}, {"size", kBodyPiece}}, session);
      std::string data = piece.value("data", std::string());
      if (piece.value("base64Encoded", false)) {
        auto decoded = vtr::codec::base64_decode_strict(data);
        if (!decoded) throw cdp::CdpError("IO.read: a piece that is not base64");
        data = std::move(*decoded);
      }
      body += data;
      whole = piece.value("eof", false);
    }
  } catch (...) {
    cdp_->send("IO.close", {{"handle", handle}}, session);
    throw;
  }
  cdp_->send("IO.close", {{"handle", handle}}, session);
  if (!whole || body.size() > kMaxDocumentBytes) return std::nullopt;
  return body;
}

void OwnedBrowser::on_attached(const nlohmann::json& params) {
  std::string session = params.value("sessionId", std::string());
  const auto& info = params.value("targetInfo", nlohmann::json::object());
  std::string type = info.value("type", std::string());
  std::string target = info.value("targetId", std::string());
  bool ours = !context_id_.empty() && info.value("browserContextId", std::string()) == context_id_;
  vtr::log::get("desktop_runtime.work_orders")->debug("attached {} target, ours: {}, pages: {}", type, ours, pages_.size());
  if (!ours) {
    // The browser's own targets outside our context load nothing of the order's.
    if (params.value("waitingForDebugger", false)) cdp_->send("Runtime.runIfWaitingForDebugger", {}, session);
    return;
  }
  bool page = type == "page";
  if (page && first_page_seen_ && pages_.size() >= kMaxPages) {
    // Closed with every request refused. A page its opener can reach holds the opener's script
    // until it runs, so it is let go; one opened without an opener is held by nothing, and let
    // go while it closes, its first request can leave past the filter.
    closing_.insert(session);
    try {
      nlohmann::json every = nlohmann::json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}});
      cdp_->call("Fetch.enable", {{"patterns", every}}, session, kSetupTimeout);
    } catch (const cdp::CdpError&) {
      cdp_->send("Target.closeTarget", {{"targetId", target}});
      return;
    }
    cdp_->send("Target.closeTarget", {{"targetId", target}});
    if (info.value("canAccessOpener", false)) cdp_->send("Runtime.runIfWaitingForDebugger", {}, session);
    return;
  }
  // Counted at once, so that a page attached while this one is set up sees it.
  if (page) {
    Page p;
    p.target_id = target;
    p.frame_id = target;  // a page's main frame carries its target's id
    p.session = session;
    pages_.push_back(p);
  }
  auto abandon = [&] {
    // Never let a target run without the filter, nor keep one that cannot be followed.
    cdp_->send("Target.closeTarget", {{"targetId", target}});
    std::erase_if(pages_, [&](const Page& p) { return p.session == session; });
    if (current_ == target) {
      current_ = pages_.empty() ? std::string() : pages_.back().target_id;
      drop_observation();
    }
  };
  bool document = page || type == "iframe";
  std::vector<std::pair<int, const char*>> required, later;
  auto post = [&](std::vector<std::pair<int, const char*>>& into, const char* method, const nlohmann::json& args) {
    into.emplace_back(cdp_->post(method, args, session), method);
  };
  // Every answer of `calls`, or false at the first failure, letting the rest go.
  auto answered = [&](const std::vector<std::pair<int, const char*>>& calls) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      try {
        cdp_->answer(calls[i].first, calls[i].second, kSetupTimeout);
      } catch (const std::exception& e) {
        vtr::log::get("desktop_runtime.work_orders")->debug("set-up of a {} target failed: {}", type, e.what());
        for (std::size_t j = i + 1; j < calls.size(); ++j) cdp_->forget(calls[j].first);
        return false;
      }
    }
    return true;
  };
  nlohmann::json patterns = nlohmann::json::array(
      {{{"urlPattern", "*"}, {"requestStage", "Request"}},
       {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}}});
  // The filter and the hold on the target's own children, in force before anything of the
  // target runs: the browser answers these for a held target.
  post(required, "Fetch.enable", {{"patterns", patterns}});
  post(required, "Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  // The page answers these only once it runs, and a page that has yet to get its own process
  // answers nothing before. Sent first, they reach it before any of its documents is made.
  if (document) {
    post(later, "Page.addScriptToEvaluateOnNewDocument", {{"source", kInitScript}, {"runImmediately", true}});
    post(later, "Page.enable", nlohmann::json::object());
    post(later, "Page.setLifecycleEventsEnabled", {{"enabled", true}});
  }
  if (page)
    post(later, "Emulation.setDeviceMetricsOverride",
         {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
  if (!answered(required)) {
    for (const auto& call : later) cdp_->forget(call.first);
    abandon();
    return;
  }
  if (page) {
    first_page_seen_ = true;
    current_ = target;
    drop_observation();
  }
  cdp_->send("Runtime.runIfWaitingForDebugger", {}, session);
  if (!answered(later)) abandon();
}

void OwnedBrowser::on_message(const nlohmann::json& message) {
  std::string method = message.value("method", std::string());
  std::string session = message.value("sessionId", std::string());
  const nlohmann::json& params = message.contains("params") ? message["params"] : nlohmann::json::object();
  if (method == "Fetch.requestPaused") {
    on_request_paused(params, session);
  } else if (method == "Target.attachedToTarget") {
    on_attached(params);
  } else if (method == "Target.detachedFromTarget") {
    std::string gone = params.value("sessionId", std::string());
    closing_.erase(gone);
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
      if (it->session != gone) continue;
      bool was_current = it->target_id == current_;
      pages_.erase(it);
      if (was_current) {
        current_ = pages_.empty() ? std::string() : pages_.back().target_id;
        drop_observation();
      }
      break;
    }
  } else if (Page* p = page_by_session(session)) {
    std::string frame = params.value("frameId", std::string());
    if (method == "Page.frameStartedLoading" && frame == p->frame_id) {
      p->loading = true;
    } else if (method == "Page.frameStoppedLoading" && frame == p->frame_id) {
      p->loading = false;
      p->stopped_once = true;
    } else if (method == "Page.lifecycleEvent" && params.value("name", std::string()) == "DOMContentLoaded") {
      p->loaded.insert(params.value("loaderId", std::string()));
    }
  }
}

void OwnedBrowser::launch() {
  std::vector<std::string> rules;
  for (const auto& origin : origins_) {
    std::string host = origin_host(origin);
    // A comma or blank in a host would add resolver rules of its own.
    if (!ldh_host(host) && !ip_literal(host)) throw std::runtime_error("origin host unfit for resolver rules");
    rules.push_back("EXCLUDE " + host);
  }
  std::string resolver = "MAP * ~NOTFOUND";
  for (const auto& r : rules) resolver += " , " + r;
  // The filter sees requests, not the connections the browser opens ahead of them (a
  // navigation's early connection, a preconnect to an address). Everything but the origins
  // goes to a proxy that no name resolves to, so no connection to anywhere else is ever opened;
  // loopback too, which the browser would otherwise always reach directly. Later rules win, so
  // the origins come after the rule that takes loopback's exemption away. WebRTC keeps to the
  // proxy too, which carries no UDP, whatever a page's script gets hold of.
  std::string bypass = "<-loopback>";
  for (const auto& origin : origins_) {
    // A rule without a port would let every port of the host through.
    bool has_port = origin.size() > 8 + origin_host(origin).size();
    bypass += ";" + origin + (has_port ? "" : ":443");
  }

  std::string tmp = env_or_empty("TMPDIR");
  std::string pattern = ((tmp.empty() ? fs::path("/tmp") : fs::path(tmp)) / "vtr-browser-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make the browser profile");
  profile_ = pattern;
  ::chmod(profile_.c_str(), 0700);
  // The same WebRTC policy as the switch below, held by the profile too: either alone keeps
  // WebRTC to the proxy.
  {
    std::error_code ec;
    fs::create_directory(profile_ / "Default", ec);
    std::ofstream prefs(profile_ / "Default" / "Preferences", std::ios::binary | std::ios::trunc);
    prefs << R"({"webrtc":{"ip_handling_policy":"disable_non_proxied_udp"}})";
    prefs.close();
    if (ec || !prefs) throw std::runtime_error("cannot write the browser preferences");
  }

  auto to_browser = vtr::process::make_pipe();
  auto from_browser = vtr::process::make_pipe();
  if (!to_browser || !from_browser) throw std::runtime_error("cannot make the browser pipes");

  vtr::process::Command cmd(browser_executable(),
                            {"--headless", "--remote-debugging-pipe", "--user-data-dir=" + profile_.string(),
                             "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                             "--disable-component-update", "--disable-sync", "--disable-extensions",
                             "--disable-default-apps", "--mute-audio", "--password-store=basic",
                             "--disable-features=AsyncDns,DnsOverHttps", "--host-resolver-rules=" + resolver,
                             std::string("--proxy-server=") + kNoProxy, "--proxy-bypass-list=" + bypass,
                             "--webrtc-ip-handling-policy=disable_non_proxied_udp", "about:blank"});
  cmd.clear_env();
  for (const char* name : {"PATH", "HOME", "TMPDIR", "LANG"})
    if (const char* v = std::getenv(name)) cmd.set_env(name, v);
  cmd.set_stdin(vtr::process::Stdio::null)
      .set_stdout(vtr::process::Stdio::null)
      .set_stderr(vtr::process::Stdio::null)
      .new_process_group()
      .map_fd(to_browser->read.get(), 3)
      .map_fd(from_browser->write.get(), 4);
  auto child = vtr::process::spawn(cmd);
  if (!child) throw std::runtime_error(child.error());
  child_ = std::move(*child);
  watch_stop_ = false;
  memory_watch_ = std::thread([this] { watch_memory(); });
  to_browser->read.reset();
  from_browser->write.reset();
  cdp_ = std::make_unique<cdp::Connection>(std::move(to_browser->write), std::move(from_browser->read));
  cdp_->on_event([this](const nlohmann::json& m) { on_message(m); });
}

void OwnedBrowser::start(const std::string& url) {
  check();
  bool in_scope = false;
  try {
    in_scope = origins_.count(exact_origin(url)) > 0;
  } catch (const WorkOrderError&) {
  }
  if (started_ || !in_scope) refuse("browser_start_invalid");
  started_ = true;
  try {
    launch();
    // The first answer also waits for the browser to come up, which a busy machine slows.
    cdp_->call("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {},
               kLaunchTimeout);
    auto context = cdp_->call("Target.createBrowserContext", {{"disposeOnDetach", true}}, {}, kSetupTimeout);
    context_id_ = context.at("browserContextId").get<std::string>();
    cdp_->call("Browser.setDownloadBehavior", {{"behavior", "deny"}, {"browserContextId", context_id_}}, {},
               kSetupTimeout);
    auto created = cdp_->call("Target.createTarget", {{"url", "about:blank"}, {"browserContextId", context_id_}}, {},
                              kLaunchTimeout);
    std::string target = created.at("targetId").get<std::string>();
    if (!cdp_->pump_until([&] { return first_page_seen_; }, kLaunchTimeout) || current_ != target)
      throw std::runtime_error("first page not attached");
    // Held by session, not by reference: a page attached during a call moves the others.
    std::string session = pages_.front().session;
    auto tree = cdp_->call("Page.getFrameTree", {}, session, kSetupTimeout);
    if (Page* p = page_by_session(session)) p->frame_id = tree.at("frameTree").at("frame").at("id").get<std::string>();
    auto nav = cdp_->call("Page.navigate", {{"url", url}}, session, kNavigationTimeout);
    if (nav.contains("errorText") && !nav["errorText"].get<std::string>().empty())
      throw std::runtime_error(nav["errorText"].get<std::string>());
    std::string loader = nav.value("loaderId", std::string());
    if (!cdp_->pump_until(
            [&] {
              Page* p = page_by_session(session);
              return !p || p->loaded.count(loader) > 0;
            },
            kNavigationTimeout) ||
        !page_by_session(session))
      throw std::runtime_error("first page did not load");
    check();
  } catch (const std::exception& e) {
    vtr::log::get("desktop_runtime.work_orders")->warn("owned browser start failed: {}", e.what());
    try {
      close();
    } catch (...) {
    }
    fail("owned_browser_start_failed");
  }
}

void OwnedBrowser::drop_observation() {
  observation_.reset();
  handles_.clear();
}

void OwnedBrowser::settle() {
  Page* p = nullptr;
  for (auto& page : pages_)
    if (page.target_id == current_) p = &page;
  if (!p) return;
  std::string session = p->session;
  // A page opened by a click has loaded nothing yet when it becomes current.
  cdp_->pump_until(
      [&] {
        Page* q = page_by_session(session);
        return !q || (!q->loading && q->stopped_once);
      },
      kNavigationTimeout);
}

decision::Observation OwnedBrowser::observe() {
  check();
  if (!cdp_ || current_.empty()) fail("browser_not_started");
  drop_observation();
  settle();
  if (current_.empty()) fail("browser_not_started");
  Page* page = nullptr;
  for (auto& p : pages_)
    if (p.target_id == current_) page = &p;
  std::string session = page->session;
  auto tree = cdp_->call("Page.getFrameTree", {}, session, kSetupTimeout);
  std::string frame = tree.at("frameTree").at("frame").at("id").get<std::string>();
  if (Page* p = page_by_session(session)) p->frame_id = frame;
  auto world = cdp_->call("Page.createIsolatedWorld", {{"frameId", frame}, {"worldName", kWorld}}, session,
                          kSetupTimeout);
  int context = world.at("executionContextId").get<int>();
  auto result = cdp_->call("Runtime.evaluate",
                           {{"expression", kObserveScript}, {"contextId", context}, {"returnByValue", true}}, session,
                           kActionTimeout);
  if (result.contains("exceptionDetails")) throw cdp::CdpError("observation script failed");
  auto data = nlohmann::json::parse(result.at("result").at("value").get<std::string>());

  decision::Observation o;
  o.revision = vtr::crypto::uuid_v4_hex();
  o.application = std::string(kBrowserApplication);
  o.location = vtr::text::utf8_head(vtr::text::lossy_utf8(page_url()), 500);
  o.goal = goal_;
  o.context = core::redact::redact_string(data.value("context", std::string()));
  int index = 0;
  for (const auto& item : data.at("items")) {
    int at = index++;
    if (!item.value("visible", false) || !item.value("enabled", false)) continue;
    ElementFacts facts;
    facts.label = item.value("label", std::string());
    if (item["href"].is_string()) facts.href = item["href"].get<std::string>();
    facts.form = item.value("form", false);
    facts.tag = item.value("tag", std::string());
    if (facts.label.empty() || facts.form) continue;
    if (facts.href) {
      try {
        if (!origins_.count(exact_origin(*facts.href))) continue;
      } catch (const WorkOrderError&) {
        continue;
      }
    }
    std::string id = "c" + std::to_string(handles_.size());
    handles_[id] = Handle{context, at, facts};
    handles_[id].facts = facts;
    decision::Control c;
    c.id = id;
    c.label = core::redact::redact_string(facts.label);
    c.operations = {"click"};
    o.controls.push_back(c);
  }
  // Handles live with this page's session.
  for (auto& [id, h] : handles_) h.context_id = context;
  page_session_of_handles_ = session;
  o.validate();
  observation_ = o;
  return o;
}

void OwnedBrowser::click(const decision::Candidate& candidate, const std::string& invocation_id) {
  check();
  if (!observation_ || candidate.operation != "click" || !candidate.target || !handles_.count(*candidate.target))
    refuse("browser_candidate_invalid");
  decision::verify_current(candidate, *observation_);
  Handle handle = handles_.at(*candidate.target);
  std::string session = page_session_of_handles_;
  nlohmann::json now;
  try {
    auto r = cdp_->call("Runtime.evaluate",
                        {{"expression", "(() => { const el = globalThis.__kept[" + std::to_string(handle.index) +
                                            "]; el.scrollIntoView({block: 'center', inline: 'center'});"
                                            " const r = el.getBoundingClientRect();"
                                            " return JSON.stringify(Object.assign(__facts(el), __usable(el),"
                                            " {x: r.left + r.width / 2, y: r.top + r.height / 2})); })()"},
                         {"contextId", handle.context_id},
                         {"returnByValue", true}},
                        session, kActionTimeout);
    if (r.contains("exceptionDetails")) refuse("browser_observation_stale");
    now = nlohmann::json::parse(r.at("result").at("value").get<std::string>());
  } catch (const WorkOrderError&) {
    throw;
  } catch (...) {
    refuse("browser_observation_stale");
  }
  ElementFacts facts;
  facts.label = now.value("label", std::string());
  if (now["href"].is_string()) facts.href = now["href"].get<std::string>();
  facts.form = now.value("form", false);
  facts.tag = now.value("tag", std::string());
  std::string location = page_url();
  if (!(facts == handle.facts) || !now.value("visible", false) || !now.value("enabled", false) ||
      location != observation_->location)
    refuse("browser_observation_stale");

  nlohmann::json effect{{"session", session_id_},
                        {"order", order_id_},
                        {"invocation", invocation_id},
                        {"observation", candidate.observation_digest},
                        {"operation", "click"},
                        {"control", nlohmann::json(facts.to_json())},
                        {"location", location}};
  std::string digest = core::canonical::form_digest(effect);
  if (!admit_effect_(effect, digest)) refuse("browser_effect_not_admitted");
  check();
  drop_observation();
  try {
    double x = now.value("x", 0.0), y = now.value("y", 0.0);
    // Taken before the press: a page the click opens may become current while it is answered.
    std::string clicked = current_;
    for (const char* type : {"mousePressed", "mouseReleased"})
      cdp_->call("Input.dispatchMouseEvent",
                 {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}}, session,
                 kActionTimeout);
    // A navigation the click began shows as loading shortly after; let it finish.
    cdp_->pump_until(
        [&] {
          Page* q = page_by_session(session);
          return !q || q->loading || current_ != clicked;
        },
        kClickEffectWait);
    settle();
    check();
  } catch (const std::exception& e) {
    vtr::log::get("desktop_runtime.work_orders")->debug("a click's outcome stays unknown: {}", e.what());
    uncertain_ = true;
    throw EffectUncertain("browser_effect_outcome_uncertain");
  } catch (...) {
    uncertain_ = true;
    throw EffectUncertain("browser_effect_outcome_uncertain");
  }
}

void OwnedBrowser::shutdown_browser(bool& returned) {
  returned = true;
  if (!child_) return;
  auto deadline = std::chrono::steady_clock::now() + kActionTimeout;
  if (cdp_ && !cdp_->closed()) {
    try {
      cdp_->send("Browser.close");
    } catch (...) {
    }
  }
  auto status = child_->wait_for(deadline);
  if (!status || !*status) {
    returned = false;
    (void)child_->signal_group(SIGKILL);
    (void)child_->wait_for(std::chrono::steady_clock::now() + 2s);
  }
}

void OwnedBrowser::watch_memory() {
  pid_t browser = child_->pid();
  std::unique_lock lock(watch_mu_);
  while (!watch_cv_.wait_for(lock, kMemoryPoll, [&] { return watch_stop_; })) {
    std::uint64_t held = private_resident_bytes(browser);
    if (held <= kMemoryLimit) continue;
    over_memory_ = true;
    vtr::log::get("desktop_runtime.work_orders")->warn("owned browser ended: it held {} MiB", held >> 20);
    // Its pipe closes with it, so a step that waits on it fails at once.
    (void)child_->signal_group(SIGKILL);
    return;
  }
}

void OwnedBrowser::stop_memory_watch() {
  {
    std::lock_guard lock(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (memory_watch_.joinable()) memory_watch_.join();
}

void OwnedBrowser::close() {
  bool returned = true;
  try {
    shutdown_browser(returned);
  } catch (...) {
    returned = false;
  }
  stop_memory_watch();
  cdp_.reset();
  child_.reset();
  pages_.clear();
  closing_.clear();
  current_.clear();
  context_id_.clear();
  drop_observation();
  if (!profile_.empty()) {
    std::error_code ec;
    fs::remove_all(profile_, ec);
    profile_.clear();
  }
  if (!returned) fail("browser_close_failed");
}

}  // namespace vtr::work_orders
