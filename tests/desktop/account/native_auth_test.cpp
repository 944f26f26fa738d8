/*
 * Checks the account object's record, state and status reports without a gateway. The fixture
 * gives NativeAuth a vault in memory, an HTTP client that fails the test when called, and a manual
 * clock. The test keeps a handle on the vault's shared state, so it can cause failures and look at
 * the stored item after the object has taken the vault. Tests edit the record directly, call
 * persist, state or disable, and compare the status with what the vault holds. The last tests go
 * through the lock wrapper, a vault kept in a folder, and a session bus that cannot be reached.
 */
#include "desktop/account/native_auth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "desktop/account/vault.hpp"
#include "platform/keychain/file_vault.hpp"

namespace {

using namespace vtr::account;
using std::chrono::seconds;

const std::string kGateway = "https://gw.example";

// A vault in memory that remembers what each call saw of the store-busy announcement.
struct MemoryVault : vtr::keychain::Vault {
  // Kept apart from the vault because NativeAuth takes ownership of the vault itself; through this
  // half the test still sets failures and reads the item.
  struct Shared {
    std::optional<std::string> item;
    bool persistent = true;
    bool fail = false;
    int calls = 0;
    // Runs inside a vault call, before the failure check, so it sees the account object as it
    // stands while the store is in use.
    std::function<void()> during_call;
  };
  explicit MemoryVault(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  bool is_persistent() const override { return s->persistent; }
  vtr::Result<std::optional<std::string>, vtr::keychain::VaultError> load() override {
    enter();
    if (s->fail) return vtr::err(vtr::keychain::VaultError{"fail"});
    return s->item;
  }
  vtr::Result<void, vtr::keychain::VaultError> save(const std::string& data) override {
    enter();
    // A failed save leaves the earlier item in place, as a locked keyring would.
    if (s->fail) return vtr::err(vtr::keychain::VaultError{"fail"});
    s->item = data;
    return {};
  }
  vtr::Result<void, vtr::keychain::VaultError> clear() override {
    enter();
    if (s->fail) return vtr::err(vtr::keychain::VaultError{"fail"});
    s->item.reset();
    return {};
  }
  // Counts before anything can fail, so a failing call is counted too and a count of zero proves
  // that the vault was not reached.
  void enter() {
    ++s->calls;
    if (s->during_call) s->during_call();
  }
  std::shared_ptr<Shared> s;
};

// Turns a gateway request into a test failure, and still returns an error so that the caller can
// finish.
struct NoHttp : Http {
  vtr::Result<auth::Reply, NetworkError> send(const std::string&, const std::string&, const std::string&,
                                              const std::optional<std::string>&, const std::optional<nlohmann::json>&,
                                              const HeaderMap&) override {
    ADD_FAILURE() << "no gateway call expected";
    return vtr::err(NetworkError{false, "none"});
  }
};

class NativeAuthTest : public ::testing::Test {
 protected:
  // The object gets a pointer to the fixture's clock, so it must not outlive the fixture.
  NativeAuth make() { return NativeAuth(kGateway, std::make_unique<MemoryVault>(vault), std::make_shared<NoHttp>(), &clock); }
  static auth::Session session() { return {kGateway, "usr_1", "dev_1", "at", "rt", 1'700'000'900, false, false}; }
  // The age is unsigned, so one larger than the clock's reading would wrap round to a creation
  // time far in the future.
  auth::Pending pending(std::uint64_t age) {
    return {kGateway, std::string(64, 'a'), std::string(64, 'b'), auth::now(clock) - age, std::nullopt};
  }

  std::shared_ptr<MemoryVault::Shared> vault = std::make_shared<MemoryVault::Shared>();
  vtr::time::ManualClock clock;
};

TEST_F(NativeAuthTest, StartsSignedOutWithoutTouchingTheVault) {
  NativeAuth a = make();
  auth::Status s = a.status();
  EXPECT_EQ(s, auth::Status{});
  // Neither building the object nor reading its status loads the saved record, which is why
  // loaded() is still false.
  EXPECT_EQ(vault->calls, 0);
  EXPECT_FALSE(a.loaded());
  EXPECT_EQ(a.verified_at(), 0u);
}

TEST_F(NativeAuthTest, StateTakesIdentityFromTheSessionOrTheLastSubject) {
  NativeAuth a = make();
  // There is no session yet, so the subject in the status can only come from here.
  a.record().last_subject = "usr_old";
  a.set_persisted(true);
  a.set_bridge_connected(true);
  a.state("offline", "down");
  auth::Status s = a.status();
  EXPECT_EQ(s.state, "offline");
  EXPECT_EQ(s.error, "down");
  EXPECT_EQ(s.subject, "usr_old");
  EXPECT_EQ(s.device_id, std::nullopt);
  EXPECT_FALSE(s.bridge_connected) << "only a connected account is on the bridge";
  EXPECT_TRUE(s.persisted) << "persisted keeps its value";

  a.record().session = session();
  a.state("connected");
  a.set_bridge_connected(true);
  // Setting connected a second time keeps the bridge flag, while the move to offline above took it
  // out of the status. The old error goes away because none is passed.
  a.state("connected");
  s = a.status();
  EXPECT_EQ(s.subject, "usr_1");
  EXPECT_EQ(s.device_id, "dev_1");
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_TRUE(s.bridge_connected);
}

// The URL needs three things at once: the authorizing state, a pending entry for exactly this
// gateway, and an age of at most 300 seconds.
TEST_F(NativeAuthTest, LoginUrlOnlyWhileAuthorizingAndRecent) {
  // The challenge is the SHA-256 of the verifier, here 64 times the letter a, in base64url without
  // padding. The state goes in unchanged.
  const std::string want =
      "https://gw.example/auth/device/approve?code_challenge=_-BU_nrgy23GXDr5th1SCfQ5hR20PQulmXM33xVGaOs&state=" +
      std::string(64, 'b') + "&device_name=Quorlin+for+Mac&platform=macos";
  struct Case {
    const char* name;
    std::optional<std::uint64_t> age;  // none: no pending authorization
    long future = 0;                   // created this far ahead of the clock
    std::string gateway = kGateway;
    const char* state = "authorizing";
    bool has_url;
  };
  // The gateways are compared as plain text, so one added slash already makes another gateway.
  const Case cases[] = {
      {"fresh", 0, 0, kGateway, "authorizing", true},
      {"exactly 300 s old", 300, 0, kGateway, "authorizing", true},
      {"301 s old", 301, 0, kGateway, "authorizing", false},
      {"created ahead of the clock", 0, 1000, kGateway, "authorizing", true},
      {"another gateway", 0, 0, kGateway + "/", "authorizing", false},
      {"no pending authorization", std::nullopt, 0, kGateway, "authorizing", false},
      {"not authorizing", 0, 0, kGateway, "signed_out", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NativeAuth a = make();
    if (c.age) {
      auth::Pending p = pending(*c.age);
      // With age 0 and future 1000 the entry is dated 1000 seconds after the clock. That counts as
      // recent; an unsigned subtraction without a check would give a huge age instead.
      p.created += c.future;
      p.gateway = c.gateway;
      a.record().pending = p;
    }
    a.state(c.state);
    auth::Status s = a.status();
    EXPECT_EQ(s.login_url.has_value(), c.has_url);
    if (c.has_url) {
      EXPECT_EQ(*s.login_url, want);
    }
  }
}

TEST_F(NativeAuthTest, LoginUrlIgnoresAgeWhenTheClockReadsBefore1970) {
  NativeAuth a = make();
  a.record().pending = pending(0);
  // Ten seconds before the epoch there is no valid unsigned count of seconds, so no age can be
  // worked out and the entry is not taken as expired. The state was never set to authorizing: that
  // condition applies to the status, not to a direct login_url() call.
  clock.set_now(vtr::time::SystemTime{} - seconds(10));
  EXPECT_TRUE(a.login_url().has_value());
}

TEST_F(NativeAuthTest, PersistWritesTheCompactRecordOrDeletesTheItem) {
  NativeAuth a = make();
  a.record().last_subject = "usr_1";
  ASSERT_TRUE(a.persist().ok());
  // Missing parts are written as null rather than left out.
  EXPECT_EQ(vault->item, R"({"session":null,"pending":null,"last_subject":"usr_1"})");
  EXPECT_TRUE(a.status().persisted);

  // An empty record is not stored as three nulls; persist removes the item instead, and the
  // persisted flag follows.
  a.record() = auth::Record{};
  ASSERT_TRUE(a.persist().ok());
  EXPECT_EQ(vault->item, std::nullopt);
  EXPECT_FALSE(a.status().persisted);
  ASSERT_TRUE(a.persist().ok()) << "deleting a missing item succeeds";
}

TEST_F(NativeAuthTest, PersistAnnouncesTheKeychainCallBeforeItStarts) {
  NativeAuth a = make();
  auto activity = a.store_activity();
  std::vector<std::string> events;
  // The listener and the vault hook write to the same list, so its order proves that the
  // announcement comes before the vault call.
  activity->set_listener([&](const auth::Status& s) { events.push_back(s.state); });
  bool busy_inside = false;
  std::uint64_t generation_inside = 0;
  vault->during_call = [&] {
    // Copied during the call because the busy mark is already gone when persist returns.
    busy_inside = activity->store_busy;
    generation_inside = activity->generation;
    events.push_back("vault call");
  };
  a.record().session = session();
  ASSERT_TRUE(a.persist().ok());
  EXPECT_TRUE(busy_inside);
  EXPECT_EQ(generation_inside, 1u);
  EXPECT_FALSE(activity->store_busy);
  // The list has no third entry: persist does not announce the end of the call.
  EXPECT_EQ(events, (std::vector<std::string>{"secure_store_pending", "vault call"}));
}

TEST_F(NativeAuthTest, NonPersistentVaultIsNotAnnouncedNorPersisted) {
  vault->persistent = false;
  NativeAuth a = make();
  int events = 0;
  a.store_activity()->set_listener([&](const auth::Status&) { ++events; });
  a.record().session = session();
  ASSERT_TRUE(a.persist().ok());
  // The record is still handed to the vault; only the announcement and the persisted flag depend
  // on is_persistent().
  EXPECT_TRUE(vault->item.has_value());
  EXPECT_FALSE(a.status().persisted);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(a.store_activity()->generation, 0u);
}

TEST_F(NativeAuthTest, FailedWriteShowsKeychainUnavailableAndKeepsTheRecord) {
  NativeAuth a = make();
  a.record().last_subject = "usr_1";
  // A first good write sets persisted to true, so the false below comes from the failure and not
  // from the default.
  ASSERT_TRUE(a.persist().ok());
  a.state("connected");
  vault->fail = true;
  a.record().session = session();
  auto r = a.persist();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), auth::Reply::error(503, "keychain_unavailable"));
  auth::Status s = a.status();
  EXPECT_EQ(s.state, "keychain_unavailable");
  EXPECT_EQ(s.error, "Secure credential storage is unavailable. Unlock your Keychain and retry.");
  EXPECT_FALSE(s.persisted);
  EXPECT_FALSE(a.store_activity()->store_busy);

  vault->fail = false;
  ASSERT_TRUE(a.persist().ok());
  EXPECT_EQ(auth::read_record(*vault->item)->session, session()) << "the next persist writes what was kept";
}

TEST_F(NativeAuthTest, UnwritableRecordIsRefusedBeforeTheVault) {
  NativeAuth a = make();
  a.state("connected");
  // The byte FF cannot occur in UTF-8, so the record has no valid JSON text. The refusal comes
  // before the busy mark and the vault call, so the state stays connected and the error code
  // differs from that of a failing keyring.
  a.record().last_subject = std::string("bad \xFF text");
  auto r = a.persist();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), auth::Reply::error(503, "credential_store_failed"));
  EXPECT_EQ(a.status().state, "connected");
  EXPECT_EQ(vault->calls, 0);
  EXPECT_FALSE(a.store_activity()->store_busy);
}

TEST_F(NativeAuthTest, DisableMovesTheSessionToLastSubject) {
  NativeAuth a = make();
  a.record().session = session();
  a.record().last_subject = "usr_old";
  a.set_verified_at(123);
  a.state("connected");
  // The first argument becomes the state; the second becomes both the status error and the code of
  // the 401 reply.
  auto reply = a.disable("reauth_required", "device_revoked_or_expired");
  EXPECT_EQ(reply, auth::Reply::error(401, "device_revoked_or_expired"));
  EXPECT_FALSE(a.record().session);
  // The subject of the dropped session replaces the older usr_old, so the status can still name
  // the account while the device id is gone.
  EXPECT_EQ(a.record().last_subject, "usr_1");
  EXPECT_EQ(a.verified_at(), 0u);
  auth::Status s = a.status();
  EXPECT_EQ(s.state, "reauth_required");
  EXPECT_EQ(s.error, "device_revoked_or_expired");
  EXPECT_EQ(s.subject, "usr_1");
  EXPECT_EQ(s.device_id, std::nullopt);
  EXPECT_EQ(vault->item, R"({"session":null,"pending":null,"last_subject":"usr_1"})");
}

TEST_F(NativeAuthTest, DisableWithoutSessionKeepsLastSubject) {
  NativeAuth a = make();
  a.record().last_subject = "usr_old";
  EXPECT_EQ(a.disable("account_mismatch", "session_identity_mismatch"),
            auth::Reply::error(401, "session_identity_mismatch"));
  EXPECT_EQ(a.record().last_subject, "usr_old");
  // With no session there is no subject to move, but the record is saved all the same.
  EXPECT_EQ(vault->calls, 1);
}

TEST_F(NativeAuthTest, DisableAnswersAFailedWrite) {
  NativeAuth a = make();
  a.record().session = session();
  vault->fail = true;
  // A failed save outranks the reason for disabling: the reply and the state both report the
  // keyring, and the 401 is not returned.
  EXPECT_EQ(a.disable("reauth_required", "refresh_rejected_or_uncertain"), auth::Reply::error(503, "keychain_unavailable"));
  EXPECT_EQ(a.status().state, "keychain_unavailable");
}

// The account object under its lock: a keyring call makes waiters see the keyring, and the
// release reports the end.
TEST_F(NativeAuthTest, KeychainCallUnderTheLockIsSeenByWaitersAndReleaseReportsIt) {
  SharedAuth shared(make());
  std::vector<auth::Status> events;
  shared.set_listener([&](const auth::Status& s) { events.push_back(s); });
  auth::Status seen_inside;
  std::string acquire_inside;
  // Runs in the middle of persist, while the account lock is held. If status() waited for that
  // lock, the test would hang here.
  vault->during_call = [&] {
    seen_inside = shared.status();
    // Another thread asks for the lock, so it meets it as a real waiter. The hook waits for its
    // answer, so acquire() has to give up while the lock is still held.
    auto other = std::async(std::launch::async, [&] { return shared.acquire(); });
    auto r = other.get();
    acquire_inside = r.ok() ? "granted" : r.error();
  };
  {
    // The handle lives only in this block. Its release at the closing brace sends the second
    // event, so the events are checked after it.
    auto access = shared.acquire();
    ASSERT_TRUE(access.ok());
    (*access)->record().last_subject = "usr_1";
    ASSERT_TRUE((*access)->persist().ok());
  }
  EXPECT_EQ(seen_inside, waiting_status(true));
  EXPECT_EQ(acquire_inside, "secure_store_pending");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], waiting_status(true));
  // Only last_subject was set, so the account still counts as signed out although its record is
  // now saved.
  EXPECT_EQ(events[1].state, "signed_out");
  EXPECT_TRUE(events[1].persisted);
  EXPECT_EQ(shared.status(), events[1]);
}

TEST(OsVault, FileStandInKeepsTheItemUnderItsAccountName) {
  // The process id keeps test runs at the same time out of each other's folder; what an earlier
  // run left under the same id is removed first.
  auto dir = std::filesystem::temp_directory_path() / ("vtr-osvault-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // With this variable set, OsVault keeps its item in the folder and not in the system keyring.
  ASSERT_EQ(::setenv("VELTRANE_TEST_VAULT_DIR", dir.c_str(), 1), 0);
  OsVault v(kGateway);
  ASSERT_TRUE(v.save("{}").ok());
  // A second vault on the same folder, service and account finds the item only if OsVault builds
  // the same names from the gateway.
  vtr::keychain::FileVault direct(dir, kKeychainService, keychain_account(kGateway));
  EXPECT_EQ(direct.load()->value(), "{}");
  // C3 opens a two-byte UTF-8 sequence, and the space after it cannot complete one. The file vault
  // takes the bytes as they are, so the check must lie in OsVault's load.
  ASSERT_TRUE(direct.save("not \xC3 utf-8").ok());
  EXPECT_FALSE(v.load().ok()) << "data that is not UTF-8 reads as a failure";
  ASSERT_TRUE(v.clear().ok());
  EXPECT_FALSE(direct.load()->has_value());
  ::unsetenv("VELTRANE_TEST_VAULT_DIR");
  std::filesystem::remove_all(dir);
}

TEST(NoSecretService, PersistShowsKeychainUnavailable) {
  // A bus address that leads nowhere: no keyring answers and none can be started.
  ::unsetenv("VELTRANE_TEST_VAULT_DIR");
  // The folder setting is removed first, because with it the vault would not need the bus and the
  // save would succeed.
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vtr-no-bus", 1), 0);
  // Built from the gateway alone, so the object uses its own vault and not one handed in by the
  // test.
  NativeAuth a(kGateway);
  a.record().last_subject = "usr_1";
  auto r = a.persist();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 503);
  EXPECT_EQ(error_code(r.error()), "keychain_unavailable");
  EXPECT_EQ(a.status().state, "keychain_unavailable");
  EXPECT_FALSE(a.store_activity()->store_busy);
}

}  // namespace
