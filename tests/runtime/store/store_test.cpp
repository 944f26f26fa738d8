// The store on a real SQLite file in a fresh folder per test.
#include "runtime/store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/store/sqlite.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vtr::store::JournalScope;
using vtr::store::Scope;
using vtr::store::Store;
namespace sql = vtr::store::sql;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vtr-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The data folder is named but not created, so the first opening by the store has to make it.
    folder_ = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Every call builds a new Store over the same file, so whatever one instance leaves for the next
  // has passed through the disk.
  Store store() { return Store(folder_, clock_); }

  // A second connection that bypasses Store, so the tests see what is really in the file.
  sql::Connection raw() { return sql::Connection::open((folder_ / "bridge_outbox.sqlite").string(), 1000); }

  // One column of one outbox row, as stored.
  std::optional<std::string> column(const std::string& key, const std::string& name) {
    // A column name cannot be bound as a parameter, so it is joined into the SQL; the key is
    // bound. Scope is not part of the query, so a key looked up here should exist in one scope.
    auto db = raw();
    auto st = db.prepare("SELECT " + name + " FROM scoped_outbox WHERE idempotency_key = ?1");
    st.bind(1, key);
    // A missing row gives "<no row>" and a NULL column gives nullopt, so the two cannot be
    // confused.
    if (!st.step()) return std::string("<no row>");
    return st.optional_text(0);
  }

  std::string state(const std::string& key) { return column(key, "state").value_or("<null>"); }

  // Puts a row in the given state through the store's own moves.
  void row_in(const std::string& key, const std::string& target) {
    // The row moves from queued to sending to the target, stopping at the one asked for. Any
    // target past "sending" must be a state that record_result accepts.
    Store s = store();
    ASSERT_TRUE(s.enqueue("POST", "/api/x", nullptr, key, scope_));
    if (target == "queued") return;
    // The star matters: claim() returns a result that holds a bool, and testing the result alone
    // would pass when the claim was refused.
    ASSERT_TRUE(*s.claim(key, scope_));
    if (target == "sending") return;
    ASSERT_TRUE(s.record_result(key, scope_, target, 200, std::nullopt));
  }

  fs::path root_, folder_;
  // Until a test advances it, this clock reads 2023-11-14T22:13:20 UTC, the time the tests expect
  // in stored text. A Store that is already open sees later advances.
  vtr::time::ManualClock clock_;
  Scope scope_{"https://gw.example", "usr_a"};
};

// A failed stat is reported with the path, and the function then returns 0 from the zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(StoreTest, FirstOpeningMakesFolderPrivateFileAndTablesWithExactColumns) {
  // A umask of 0 removes no permission bits, so a file created with wide permissions would show up
  // as such. The umask belongs to the whole process, so it is put back before any assertion can
  // leave the test.
  mode_t old = ::umask(0);  // the mode must not depend on the caller's umask
  // Listing is enough to create everything: the folder does not exist yet, and the result is an
  // empty list, not an error.
  auto listed = store().pending(scope_);
  ::umask(old);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(mode_of(folder_ / "bridge_outbox.sqlite"), 0600u);

  // name, type, not null, default, primary-key position
  using Col = std::tuple<std::string, std::string, int, std::string, int>;
  auto columns = [&](const std::string& table) {
    auto db = raw();
    auto st = db.prepare("SELECT name, type, \"notnull\", ifnull(dflt_value, ''), pk FROM pragma_table_info(?1)");
    st.bind(1, table);
    std::vector<Col> out;
    while (st.step()) out.emplace_back(st.text(0), st.text(1), st.integer(2), st.text(3), st.integer(4));
    return out;
  };
  // The last number is the position in the primary key. Gateway, account and key together identify
  // a row, so two accounts can use the same idempotency key.
  EXPECT_EQ(columns("scoped_outbox"),
            (std::vector<Col>{{"gateway", "TEXT", 1, "", 1},
                              {"account_id", "TEXT", 1, "", 2},
                              {"idempotency_key", "TEXT", 1, "", 3},
                              {"method", "TEXT", 1, "", 0},
                              {"path", "TEXT", 1, "", 0},
                              {"body", "TEXT", 1, "", 0},
                              {"created_at", "TEXT", 1, "", 0},
                              {"sent_at", "TEXT", 0, "", 0},
                              {"state", "TEXT", 1, "'queued'", 0},
                              {"last_error", "TEXT", 0, "", 0},
                              {"response_status", "INTEGER", 0, "", 0}}));
  EXPECT_EQ(columns("scoped_cache"), (std::vector<Col>{{"gateway", "TEXT", 1, "", 1},
                                                      {"account_id", "TEXT", 1, "", 2},
                                                      {"key", "TEXT", 1, "", 3},
                                                      {"value", "TEXT", 1, "", 0},
                                                      {"cached_at", "TEXT", 1, "", 0}}));
  // venture_id lies outside the primary key, so one order on one device has a single row whichever
  // venture it names.
  EXPECT_EQ(columns("native_executions"), (std::vector<Col>{{"gateway", "TEXT", 1, "", 1},
                                                           {"account_id", "TEXT", 1, "", 2},
                                                           {"device_id", "TEXT", 1, "", 3},
                                                           {"order_id", "TEXT", 1, "", 4},
                                                           {"venture_id", "TEXT", 1, "", 0},
                                                           {"receipt", "TEXT", 1, "", 0}}));
  auto db = raw();
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  // WAL mode is stored in the database file and would be seen by this new connection, so "delete"
  // shows that the store did not switch to it.
  EXPECT_EQ(mode.text(0), "delete");
}

TEST_F(StoreTest, WideFileModeIsNarrowedAndALinkIsRefused) {
  ASSERT_TRUE(store().pending(scope_));
  fs::path file = folder_ / "bridge_outbox.sqlite";
  // The widened file is narrowed by the next opening, so the private mode is enforced on existing
  // files as well as on new ones.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(store().pending(scope_));
  EXPECT_EQ(mode_of(file), 0600u);

  fs::path other = root_ / "elsewhere";
  fs::create_directories(other);
  // The link points to a file that does not exist. An opening that followed it would create the
  // target, so the test checks both that the call fails and that no target appears.
  fs::create_symlink(root_ / "target.sqlite", other / "bridge_outbox.sqlite");
  EXPECT_FALSE(Store(other, clock_).pending(scope_));
  EXPECT_FALSE(fs::exists(root_ / "target.sqlite"));
}

TEST_F(StoreTest, EnqueueStoresSortedAsciiBodyAndAnswersReplaysAndConflicts) {
  Store s = store();
  nlohmann::json body = nlohmann::json::parse(R"({"b":[1,{"z":"é","a":null}],"a":"x"})");
  auto first = s.enqueue("PATCH", "/api/v?q=1", body, "k1", scope_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(first->state, "queued");
  // Keys are sorted at every level, array order is kept, non-ASCII text is escaped and no blanks
  // are added. This fixed form lets a reordered body count as the same write.
  EXPECT_EQ(column("k1", "body"), R"({"a":"x","b":[1,{"a":null,"z":"\u00e9"}]})");
  // With zero microseconds the fraction is left out; the sent_at check below shows the form with
  // one.
  EXPECT_EQ(column("k1", "created_at"), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(column("k1", "sent_at"), std::nullopt);

  // The same operation with its keys in another order is the same write.
  auto again = s.enqueue("PATCH", "/api/v?q=1", nlohmann::json::parse(R"({"a":"x","b":[1,{"a":null,"z":"é"}]})"),
                         "k1", scope_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_FALSE(again->already_sent);

  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  // Each case differs from the stored write in one respect: the method, the query, one body value,
  // or the whole body. Any one of them is enough for a conflict.
  for (const Case& c : {Case{"POST", "/api/v?q=1", R"({"a":"x","b":[1,{"a":null,"z":"é"}]})"},
                        Case{"PATCH", "/api/v?q=2", R"({"a":"x","b":[1,{"a":null,"z":"é"}]})"},
                        Case{"PATCH", "/api/v?q=1", R"({"a":"y","b":[1,{"a":null,"z":"é"}]})"},
                        Case{"PATCH", "/api/v?q=1", "null"}}) {
    auto r = s.enqueue(c.method, c.path, nlohmann::json::parse(c.body), "k1", scope_);
    ASSERT_FALSE(r) << c.method << c.path << c.body;
    EXPECT_EQ(r.error(), "idempotency_conflict");
  }

  ASSERT_TRUE(s.enqueue("DELETE", "/api/w", nullptr, "k2", scope_));
  // A missing body is stored as the JSON text null, not as SQL NULL, which the column does not
  // allow.
  EXPECT_EQ(column("k2", "body"), "null");
  // The claim is needed because record_result changes a row only while it is in "sending".
  ASSERT_TRUE(*s.claim("k2", scope_));
  clock_.advance(1500us);
  ASSERT_TRUE(s.record_result("k2", scope_, "delivered", 201, std::nullopt));
  // 1500 microseconds after the start, the fraction is written with six digits, as .001500.
  EXPECT_EQ(column("k2", "sent_at"), "2023-11-14T22:13:20.001500+00:00");
  auto sent = s.enqueue("DELETE", "/api/w", nullptr, "k2", scope_);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->replayed);
  EXPECT_TRUE(sent->already_sent);
  EXPECT_EQ(sent->state, "delivered");
}

TEST_F(StoreTest, ScopeSeparatesAccountsAndNeedsGatewayAndAccount) {
  Store s = store();
  ASSERT_TRUE(s.enqueue("POST", "/api/x", 1, "k", scope_));
  // Same gateway written with a trailing slash is the same scope.
  auto same = s.pending(Scope{"https://gw.example//", "usr_a"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 1u);
  auto other = s.pending(Scope{"https://gw.example", "usr_b"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  // A claim in the wrong scope is not an error: the call succeeds and holds false.
  EXPECT_FALSE(*s.claim("k", Scope{"https://gw2.example", "usr_a"}));
  // The same key under another account is another row, not a conflict.
  EXPECT_TRUE(s.enqueue("DELETE", "/api/y", nullptr, "k", Scope{"https://gw.example", "usr_b"}));

  // Trailing slashes are dropped before the check, so "/" becomes an empty gateway and is refused
  // like the first case. The listing is refused in the same way as the write.
  for (const Scope& bad : {Scope{"", "usr_a"}, Scope{"/", "usr_a"}, Scope{"https://gw.example", ""}}) {
    auto r = s.enqueue("POST", "/api/x", 1, "k9", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "verified_account_required");
    EXPECT_EQ(s.pending(bad).error(), "verified_account_required");
  }
}

TEST_F(StoreTest, ClaimTakesOnlyQueuedAndAuthRequiredRows) {
  struct Case {
    const char* from;
    bool claimed;
    const char* after;
  };
  // A refused claim leaves the row's state as it was. Delivered, rejected and uncertain rows are
  // not taken again, which keeps a write from being sent twice.
  for (const Case& c : {Case{"queued", true, "sending"}, Case{"auth_required", true, "sending"},
                        Case{"sending", false, "sending"}, Case{"delivered", false, "delivered"},
                        Case{"rejected", false, "rejected"}, Case{"uncertain", false, "uncertain"}}) {
    std::string key = std::string("key-") + c.from;
    row_in(key, c.from);
    auto r = store().claim(key, scope_);
    // This checks that the call itself worked; the next line checks whether the row was taken.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.claimed) << c.from;
    EXPECT_EQ(state(key), c.after) << c.from;
  }
}

TEST_F(StoreTest, RecordResultWritesOnlySendingRowsAndRefusesUnknownStates) {
  Store s = store();
  row_in("a", "sending");
  ASSERT_TRUE(s.record_result("a", scope_, "auth_required", 401, "auth_required"));
  EXPECT_EQ(column("a", "response_status"), "401");
  EXPECT_EQ(column("a", "last_error"), "auth_required");
  // A claim clears the last error; a transport failure leaves no status.
  ASSERT_TRUE(*s.claim("a", scope_));
  EXPECT_EQ(column("a", "last_error"), std::nullopt);
  ASSERT_TRUE(s.record_result("a", scope_, "uncertain", std::nullopt, "delivery_outcome_unknown"));
  EXPECT_EQ(column("a", "response_status"), std::nullopt);
  // Not "sending" any more: nothing changes.
  ASSERT_TRUE(s.record_result("a", scope_, "delivered", 200, std::nullopt));
  // The late "delivered" was accepted without an error but had no effect, so callers cannot tell
  // from the return value that the row had moved on.
  EXPECT_EQ(state("a"), "uncertain");
  EXPECT_EQ(column("a", "sent_at"), std::nullopt);

  row_in("b", "sending");
  // "queued" and "sending" are real states but not outcomes of a delivery, and the capitalised
  // name shows that matching is exact.
  for (const char* bad : {"queued", "sending", "Delivered", ""}) {
    auto r = s.record_result("b", scope_, bad, 200, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid_delivery_state");
  }
  // The four refused calls left the row in "sending", which the release that follows depends on.
  EXPECT_EQ(state("b"), "sending");

  // Release puts a sending row back in the queue and keeps the reason as its last error. On the
  // uncertain row below it succeeds without changing anything.
  ASSERT_TRUE(s.release("b", scope_, "gateway_unreachable"));
  EXPECT_EQ(state("b"), "queued");
  EXPECT_EQ(column("b", "last_error"), "gateway_unreachable");
  ASSERT_TRUE(s.release("a", scope_, "gateway_unreachable"));
  EXPECT_EQ(state("a"), "uncertain");
}

TEST_F(StoreTest, PendingListsUndeliveredRowsOldestFirstWithDecodedBodies) {
  Store s = store();
  ASSERT_TRUE(s.enqueue("POST", "/api/1", nlohmann::json::parse(R"({"n":1})"), "first", scope_));
  clock_.advance(10us);
  ASSERT_TRUE(s.enqueue("POST", "/api/2", nullptr, "second", scope_));
  clock_.advance(1s);
  ASSERT_TRUE(s.enqueue("POST", "/api/3", "text", "third", scope_));
  // The clock is not moved before this write, so it has the same created_at as "third"; the order
  // of insertion must settle which comes first.
  ASSERT_TRUE(s.enqueue("POST", "/api/4", 4, "same-instant", scope_));
  ASSERT_TRUE(*s.claim("second", scope_));
  ASSERT_TRUE(s.record_result("second", scope_, "delivered", 200, std::nullopt));
  ASSERT_TRUE(*s.claim("third", scope_));
  ASSERT_TRUE(s.record_result("third", scope_, "rejected", 422, "upstream_rejected"));

  auto items = s.pending(scope_);
  ASSERT_TRUE(items);
  // Four writes minus the delivered one leaves three; the rejected one stays in the list.
  ASSERT_EQ(items->size(), 3u);
  // The fields come out in this fixed order, and empty values appear as null instead of being left
  // out.
  EXPECT_EQ(vtr::store::to_json((*items)[0]).dump(),
            R"({"idempotency_key":"first","method":"POST","path":"/api/1","body":{"n":1},)"
            R"("created_at":"2023-11-14T22:13:20+00:00","state":"queued","last_error":null,"response_status":null})");
  EXPECT_EQ((*items)[1].idempotency_key, "third");
  // The two advances add up to 1 second and 10 microseconds after the start.
  EXPECT_EQ((*items)[1].created_at, "2023-11-14T22:13:21.000010+00:00");
  EXPECT_EQ((*items)[1].last_error, "upstream_rejected");
  EXPECT_EQ((*items)[1].response_status, 422);
  EXPECT_EQ((*items)[2].idempotency_key, "same-instant");
}

TEST_F(StoreTest, RecoveryMarksEverySendingRowOfEveryScopeUncertain) {
  Store s = store();
  row_in("cut", "sending");
  row_in("waiting", "queued");
  Scope other{"https://gw.example", "usr_b"};
  // The second scope matters because recovery takes no scope argument and has to reach the rows of
  // all accounts.
  ASSERT_TRUE(s.enqueue("POST", "/api/x", nullptr, "cut-b", other));
  ASSERT_TRUE(*s.claim("cut-b", other));

  auto n = s.recover_interrupted();
  ASSERT_TRUE(n);
  // "cut" and "cut-b" are changed; "waiting" was not being sent, so it stays queued and can still
  // be delivered.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(state("cut"), "uncertain");
  EXPECT_EQ(column("cut", "last_error"), "interrupted_delivery");
  EXPECT_EQ(state("waiting"), "queued");
  EXPECT_EQ(s.pending(other)->front().state, "uncertain");
  // An uncertain row cannot be claimed, so an interrupted write is not sent again by an ordinary
  // claim.
  EXPECT_FALSE(*s.claim("cut", scope_));
}

TEST_F(StoreTest, OpeningAnEarlierStoreDropsOnlyItsSignInTokens) {
  fs::create_directories(folder_);
  {
    // The file is made with plain SQLite, so it holds the old table and nothing that the store
    // would add. It is closed again before the store opens it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder_ / "bridge_outbox.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE cache (key TEXT PRIMARY KEY, value TEXT);"
                           "INSERT INTO cache VALUES ('pkce_tokens', 'secret'), ('other', 'kept');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_TRUE(store().pending(scope_));
  auto db = raw();
  auto st = db.prepare("SELECT key FROM cache ORDER BY key");
  std::vector<std::string> keys;
  while (st.step()) keys.push_back(st.text(0));
  // The old table itself and its unrelated entry survive; the pkce_tokens row alone is deleted.
  EXPECT_EQ(keys, std::vector<std::string>{"other"});
}

TEST_F(StoreTest, CacheKeepsKeyOrderEscapesAndReplaces) {
  Store s = store();
  // The outer result says whether the read worked, and the inner optional whether there was a
  // value, so a miss is nullopt and not an error.
  EXPECT_EQ(*s.get_cache("k", scope_), std::nullopt);
  // ordered_json keeps "z" before "a"; the plain json type would sort them and hide a loss of
  // order.
  auto value = nlohmann::ordered_json::parse(R"({"z":1,"a":["ü",true]})");
  ASSERT_TRUE(s.put_cache("k", value, scope_));
  {
    auto db = raw();
    auto st = db.prepare("SELECT value, cached_at FROM scoped_cache");
    ASSERT_TRUE(st.step());
    // Unlike outbox bodies, cached values keep their key order and have a blank after each colon
    // and comma.
    EXPECT_EQ(st.text(0), R"({"z": 1, "a": ["\u00fc", true]})");
    EXPECT_EQ(st.text(1), "2023-11-14T22:13:20+00:00");
  }
  EXPECT_EQ(s.get_cache("k", scope_)->value().dump(), value.dump());
  EXPECT_EQ(*s.get_cache("k", Scope{"https://gw.example", "usr_b"}), std::nullopt);
  ASSERT_TRUE(s.put_cache("k", 2, scope_));
  // The second put replaced the value under the same key instead of failing on the primary key.
  EXPECT_EQ(s.get_cache("k", scope_)->value(), 2);
}

class JournalTest : public StoreTest {
 protected:
  // This hides the base fixture's scope_, while inherited helpers such as row_in go on using the
  // base one. The trailing slash lets the tests check that journal scopes are normalised too.
  JournalScope scope_{"https://gw.example/", "usr_a", "dev_1"};

  // Reads the first row without a filter, so it suits tests that keep a single journal row.
  std::string receipt_text() {
    auto db = raw();
    auto st = db.prepare("SELECT receipt FROM native_executions");
    return st.step() ? st.text(0) : "<no row>";
  }
};

TEST_F(JournalTest, CreateRecordsStartingAndRefusesASecondStartUnlessNotStarted) {
  Store s = store();
  ASSERT_TRUE(s.probe());
  ASSERT_TRUE(s.create(scope_, "ven_1", "ord_1"));
  EXPECT_EQ(receipt_text(), R"({"order_id": "ord_1", "state": "starting", "task_verified": false})");
  // Another venture id does not make it another order.
  auto twice = s.create(scope_, "ven_2", "ord_1");
  ASSERT_FALSE(twice);
  // The order is already recorded as starting, so a second start is refused even under another
  // venture.
  EXPECT_EQ(twice.error(), "native_execution_already_recorded");

  ASSERT_TRUE(s.save(scope_, "ven_1", "ord_1", {{"state", "not_started"}, {"order_id", "ord_1"}}));
  ASSERT_TRUE(s.create(scope_, "ven_2", "ord_1"));
  // The new start took over the same row and changed its venture, so a read under ven_1 finds
  // nothing and one under ven_2 finds "starting".
  EXPECT_EQ(s.read(scope_, "ven_1", "ord_1")->has_value(), false);
  EXPECT_EQ(s.read(scope_, "ven_2", "ord_1")->value()["state"], "starting");
  // Another device of the same account has its own journal.
  EXPECT_EQ(*s.read(JournalScope{"https://gw.example", "usr_a", "dev_2"}, "ven_2", "ord_1"), std::nullopt);
  EXPECT_EQ(s.create(JournalScope{"https://gw.example", "usr_a", ""}, "v", "o").error(), "verified_account_required");
}

TEST_F(JournalTest, SaveSortsKeysCapsSizeAndNeedsTheRow) {
  Store s = store();
  ASSERT_TRUE(s.create(scope_, "ven_1", "ord_1"));
  ASSERT_TRUE(s.save(scope_, "ven_1", "ord_1", {{"state", "running"}, {"order_id", "ord_1"}, {"note", "ß"}}));
  // Receipts are stored with sorted keys, escaped text and blanks after colons and commas, which
  // all count towards the size limit below.
  std::string saved = R"({"note": "\u00df", "order_id": "ord_1", "state": "running"})";
  EXPECT_EQ(receipt_text(), saved);

  // {"pad": "..."} is 11 bytes around the padding.
  auto sized = [](std::size_t total) { return nlohmann::json{{"pad", std::string(total - 11, 'x')}}; };
  // 65537 bytes is one too many and 65536 is still accepted, so the limit includes its own value.
  // The refused save leaves the earlier receipt untouched.
  auto big = s.save(scope_, "ven_1", "ord_1", sized(65537));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "native_receipt_too_large");
  EXPECT_EQ(receipt_text(), saved);
  EXPECT_TRUE(s.save(scope_, "ven_1", "ord_1", sized(65536)));

  // Both the venture and the order must match an existing row; save does not create one.
  EXPECT_EQ(s.save(scope_, "ven_9", "ord_1", {{"state", "x"}}).error(), "native_execution_missing");
  EXPECT_EQ(s.save(scope_, "ven_1", "ord_9", {{"state", "x"}}).error(), "native_execution_missing");
}

}  // namespace
