// The check, receipts, deferral and the installation's course against a stand-in channel and a
// clock the test moves.
#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "desktop/update/check.hpp"
#include "desktop/update/install.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vtr::update;
using vtr::updater::Update;

// Plays whole update sessions against one controller: a test puts a release on offer, check()
// turns it into a stored candidate with a receipt, and the receipt's id is then handed to
// install_update. The channel's three answers are replaceable functions, and time moves when a
// test advances the clock. Controller, environment, channel and clock live as long as the fixture,
// so a later step in a test starts from what the earlier ones left. The installation fixture
// builds on the check fixture and turns progress, process stop, backup copy and restart into
// recorded or settable values.
struct StandIn : vtr::updater::Channel {
  std::function<vtr::Result<std::optional<Update>>()> on_check = [] { return std::optional<Update>(); };
  // Has no default: calling an empty std::function throws, so a test that gets as far as the
  // download must set this first.
  std::function<vtr::Result<std::string>(const Update&, const vtr::updater::ChunkReport&)> on_download;
  std::function<vtr::Status()> on_install = [] { return vtr::Status(); };
  vtr::Result<std::optional<Update>> check() override { return on_check(); }
  vtr::Result<std::string> download_and_verify(const Update& u, const vtr::updater::ChunkReport& r) override {
    return on_download(u, r);
  }
  vtr::Status install(std::string_view, const std::string&, const std::string&) override { return on_install(); }
};

// Two calls with the same version give the same address and signature as well, so they count as
// one release when receipts are compared. The notes stay unset; tests that need them assign them
// afterwards.
Update release(std::string version, std::string url = "https://downloads.test/a.tar.gz", std::string sig = "sig") {
  Update u;
  u.version = std::move(version);
  u.download_url = std::move(url);
  u.signature = std::move(sig);
  return u;
}

class Check : public ::testing::Test {
 protected:
  Check() {
    env.version = "0.1.47";
    env.endpoint = "https://downloads.test/downloads/latest.json";
    env.data_dir = dir / "data";
    env.clock = &clock;
    // build_error and channel are read when the lambda is called, not when the fixture is built,
    // so a test can switch a build failure on between two checks.
    env.make_channel = [this](vtr::updater::Config) -> vtr::Result<std::shared_ptr<vtr::updater::Channel>,
                                                                   vtr::updater::BuildError> {
      if (build_error) return vtr::err(*build_error);
      return std::shared_ptr<vtr::updater::Channel>(channel);
    };
  }
  // The release is captured by value, so the offer outlasts the argument and can be answered again
  // on later checks.
  void offer(Update u) {
    channel->on_check = [u] { return std::optional<Update>(u); };
  }
  // For runs that must succeed. EXPECT is used because ASSERT cannot leave a function that returns
  // a value; after a failure the caller gets an empty result.
  UpdateCheckResult check() {
    auto r = run_update_check(controller, env);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : UpdateCheckResult{};
  }
  // An empty string stands for success, so a table row that expects an error also fails when the
  // check goes through.
  std::string check_error() {
    auto r = run_update_check(controller, env);
    return r.ok() ? "" : r.error();
  }

  vtr::test::TempDir dir{"vtr-update-check"};
  // Declared before env, which keeps a pointer to it, so the clock is destroyed after env.
  vtr::time::ManualClock clock;
  std::shared_ptr<StandIn> channel = std::make_shared<StandIn>();
  std::optional<vtr::updater::BuildError> build_error;
  Environment env;
  Controller controller;
};

// An unreachable channel is still a successful run: it yields a result without an update and drops
// the candidate, just as a clean "nothing newer" does.
TEST_F(Check, ChannelOutcomesKeepOrClearTheCandidate) {
  offer(release("0.1.48"));
  auto found = check();
  EXPECT_TRUE(found.available);
  ASSERT_TRUE(found.check_id);
  EXPECT_EQ(found.check_id->size(), 36u);
  EXPECT_TRUE(controller.candidate.lock()->has_value());
  // The file holds the very result the caller received, check id included, in the two-space
  // layout.
  EXPECT_EQ(vtr::test::read_file(dir / "data/update_status.json"), vtr::json::dump(to_json(found), vtr::json::indent2()));

  channel->on_check = [] { return vtr::Result<std::optional<Update>>(vtr::err("unreachable")); };
  auto failed = check();
  EXPECT_EQ(failed, UpdateCheckResult::none("0.1.47", env.endpoint, kChannelUnverified));
  EXPECT_FALSE(controller.candidate.lock()->has_value());

  // Puts a candidate back first, because the failure above cleared it and the last expectation
  // would otherwise hold without proving anything.
  offer(release("0.1.48"));
  (void)check();
  channel->on_check = [] { return std::optional<Update>(); };
  EXPECT_EQ(check(), UpdateCheckResult::up_to_date("0.1.47", env.endpoint));
  EXPECT_FALSE(controller.candidate.lock()->has_value());
}

// These runs end in an error instead of a result, and unlike a failing channel they leave the
// earlier candidate installable.
TEST_F(Check, FailuresBeforeTheChannelAnswers) {
  offer(release("0.1.48"));
  const std::string first = *check().check_id;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  } cases[] = {
      {"http archive address", [&] { offer(release("0.1.49", "http://downloads.test/a.tar.gz")); }, kInsecureAddress},
      {"unparsable archive address", [&] { offer(release("0.1.49", "https://[bad")); }, kInvalidAddress},
      {"http endpoint", [&] { env.endpoint = "http://downloads.test/latest.json"; }, kInsecureAddress},
      {"endpoint refused", [&] { build_error = vtr::updater::BuildError::endpoints; }, kChannelConfigInvalid},
      {"updater not built", [&] { build_error = vtr::updater::BuildError::other; }, kCheckerUnavailable},
      {"busy", [&] { ASSERT_TRUE(controller.try_begin()); }, kBusy},
  };
  // Restores the endpoint between rows, but the offer carries over. The "http endpoint" row
  // therefore still has the unparsable archive on offer, which would give kInvalidAddress; getting
  // kInsecureAddress shows that the endpoint is judged first.
  const Environment original = env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env = original;
    build_error.reset();
    c.arrange();
    EXPECT_EQ(check_error(), c.error);
    // The earlier candidate stays, with its receipt.
    auto kept = controller.candidate.lock();
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ((*kept)->receipt.check_id, first);
  }
  // Gives back what the "busy" row took with try_begin. That row stands last because the
  // controller stays taken until here.
  controller.end();
}

TEST_F(Check, ReceiptsAreReusedForTheSameReleaseWithinTheirLifetime) {
  offer(release("0.1.48"));
  const std::string first = *check().check_id;
  clock.advance(1800s);
  EXPECT_EQ(check().check_id, first);  // inclusive, and re-checking does not extend it
  // Now 1801 s after the first check, one second past the lifetime, so the same release gets a new
  // id.
  clock.advance(1s);
  const std::string second = *check().check_id;
  EXPECT_NE(second, first);

  // Asks the stored receipt directly, without starting an installation. A replaced id gets the
  // same answer as one that is too old.
  auto confirm = [&](const std::string& id) { return controller.candidate.lock()->value().receipt.confirm(id, clock); };
  EXPECT_TRUE(confirm(second).ok());
  EXPECT_EQ(confirm(first).error(), kConfirmationExpired);

  // Each row differs from the one before in a single field, so a new id can be put down to that
  // field. Rearranging the rows would lose this.
  struct Change {
    const char* name;
    Update update;
    std::optional<std::string> notes;
  } changes[] = {
      {"version", release("0.1.49"), std::nullopt},
      {"address", release("0.1.49", "https://downloads.test/b.tar.gz"), std::nullopt},
      {"signature", release("0.1.49", "https://downloads.test/b.tar.gz", "other"), std::nullopt},
      {"notes", release("0.1.49", "https://downloads.test/b.tar.gz", "other"), "new notes"},
  };
  std::string previous = second;
  for (auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.update.notes = c.notes;
    offer(c.update);
    std::string id = *check().check_id;
    EXPECT_NE(id, previous);
    EXPECT_EQ(confirm(previous).error(), kConfirmationExpired);
    previous = id;
  }
  // The clock stood still during the loop, so the last receipt is exactly 1801 s old here; confirm
  // refuses it by age, with no new check in between.
  clock.advance(1801s);
  EXPECT_EQ(confirm(previous).error(), kConfirmationExpired);
}

TEST_F(Check, DeferAndCloseFollowTheRequiredCandidate) {
  // With no candidate there is nothing to insist on, so deferring succeeds and the window may
  // close.
  EXPECT_TRUE(defer_update(controller).ok());
  EXPECT_FALSE(controller.prevent_close());
  Update required = release("0.1.48");
  required.notes = "<!--vtr-update {\"mandatory\": true} -->";
  offer(required);
  EXPECT_TRUE(check().force);
  EXPECT_EQ(defer_update(controller).error(), kRequiredUpdate);
  EXPECT_TRUE(controller.prevent_close());
  // The same version without the policy comment replaces the required candidate, which lifts the
  // block on deferring and closing.
  offer(release("0.1.48"));
  (void)check();
  EXPECT_TRUE(defer_update(controller).ok());
  EXPECT_FALSE(controller.prevent_close());
  // A running operation holds the window open by itself, even though the candidate is optional.
  ASSERT_TRUE(controller.try_begin());
  EXPECT_TRUE(controller.prevent_close());
  controller.end();
}

class Install : public Check {
 protected:
  Install() {
    dir.write("Program/binaries/veltrane-runtime", "rt", 0755);
    deps.emit = [this](const Progress& p) { events.push_back(to_json(p).dump()); };
    deps.locate = [this] { return vtr::Result<std::filesystem::path>(dir / "Program"); };
    deps.stop_local_processes = [this] { return stop; };
    // Counts instead of ending the process, so the state left behind by a restart can still be
    // examined.
    deps.restart = [this] { ++restarts; };
    // Makes an empty folder rather than a real copy. The folder has to exist, since a copy that
    // reports success but made nothing is refused.
    deps.ops.copy = [](const std::filesystem::path&, const std::filesystem::path& to) {
      std::filesystem::create_directory(to);
      return vtr::Status();
    };
  }
  std::vector<std::string> events;
  vtr::Status stop;
  int restarts = 0;
  InstallDeps deps;
};

TEST_F(Install, ProgressCadenceAndTheStopBeforeRestart) {
  offer(release("0.1.48"));
  const std::string id = *check().check_id;
  // Chunks at 0, 100, 300, 400 and 600 ms: events for the first, third and fifth.
  channel->on_download = [this](const Update&, const vtr::updater::ChunkReport& report) {
    // Events fall 0, 300 and 600 ms after the first chunk; the chunks at 100 and 400 ms come only
    // 100 ms after an event and stay silent. Their bytes still count, which is why the second
    // chunk event says 30 and not 20.
    for (int gap : {0, 100, 200, 100, 200}) {
      clock.advance(std::chrono::milliseconds(gap));
      report(10, 50);
    }
    return vtr::Result<std::string>(std::string(50, 'a'));
  };
  // The installer succeeds, but local processes did not stop, so the restart is withheld and the
  // controller is freed for another try.
  stop = vtr::err("poisoned");
  EXPECT_EQ(install_update(controller, env, id, deps).error(), kRestartWithheld);
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"phase":"downloading","downloaded":0,"total":null})",
                        R"({"phase":"downloading","downloaded":10,"total":50})",
                        R"({"phase":"downloading","downloaded":30,"total":50})",
                        R"({"phase":"downloading","downloaded":50,"total":50})",
                        R"({"phase":"installing","downloaded":50,"total":50})",
                    }));
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(controller.busy.load());

  // The same id works again: a withheld restart uses up neither the candidate nor its receipt.
  events.clear();
  stop = {};
  ASSERT_TRUE(install_update(controller, env, id, deps).ok());
  EXPECT_EQ(events.back(), R"({"phase":"restarting","downloaded":0,"total":null})");
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(controller.busy.load());  // until the process ends
}

// The download counter and the event list prove that each refusal comes before any transfer or
// progress report.
TEST_F(Install, RefusalsBeforeAnyDownload) {
  int downloads = 0;
  channel->on_download = [&](const Update&, const vtr::updater::ChunkReport&) {
    ++downloads;
    return vtr::Result<std::string>(vtr::err("signature verification failed"));
  };
  EXPECT_EQ(install_update(controller, env, "none", deps).error(), kNoCandidate);
  // A release the policy finds not newer keeps a receipt, but is no update to install.
  offer(release("0.1.46"));
  auto downgrade = check();
  EXPECT_FALSE(downgrade.available);
  ASSERT_TRUE(downgrade.check_id);
  EXPECT_EQ(install_update(controller, env, *downgrade.check_id, deps).error(), kNoCandidate);

  offer(release("0.1.48"));
  const std::string id = *check().check_id;
  EXPECT_EQ(install_update(controller, env, id + "x", deps).error(), kConfirmationExpired);
  deps.locate = [] { return vtr::Result<std::filesystem::path>(vtr::err(vtr::update_install::kOnDiskImage)); };
  EXPECT_EQ(install_update(controller, env, id, deps).error(), vtr::update_install::kOnDiskImage);
  // Locating the program still fails at this point, yet the answer is kBusy, so the busy state is
  // looked at first.
  ASSERT_TRUE(controller.try_begin());
  EXPECT_EQ(install_update(controller, env, id, deps).error(), kBusy);
  controller.end();
  EXPECT_EQ(downloads, 0);
  EXPECT_TRUE(events.empty());

  // With the location valid again the download runs and fails its signature. The controller is
  // released and the candidate kept, so the user can retry without a new check.
  deps.locate = [this] { return vtr::Result<std::filesystem::path>(dir / "Program"); };
  EXPECT_EQ(install_update(controller, env, id, deps).error(),
            "The update file was not signed with this app's updater key (signature verification failed). Nothing was "
            "installed.");
  EXPECT_FALSE(controller.busy.load());
  EXPECT_TRUE(controller.candidate.lock()->has_value());
}

}  // namespace
