/*
 * Keeps the outbox, a cache and the journal of native executions in one SQLite file, separated by
 * gateway and account. Each operation runs through one wrapper that takes a mutex, opens or reuses
 * the shared connection, and turns exceptions into a result's error. An outbox row starts as
 * queued, must be claimed as sending before a result can be recorded, and leaves the pending list
 * once delivered. Operations that write take SQLite's write lock at the start of their
 * transaction, so what they check cannot change before they write.
 */
#include "runtime/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "runtime/store/sqlite.hpp"

namespace fs = std::filesystem;

namespace vtr::store {
namespace {

// Milliseconds to wait for another connection's lock before an operation fails.
constexpr int kBusyMs = 5000;
// Measured on the encoded JSON text, in bytes; exactly this size is still accepted.
constexpr std::size_t kMaxReceiptBytes = 65536;

// The key is unique within a gateway and account, so two accounts can use the same idempotency key
// without meeting. A NULL sent_at is what marks a row as undelivered.
constexpr const char* kCreateOutbox =
    "CREATE TABLE IF NOT EXISTS scoped_outbox ("
    " gateway TEXT NOT NULL,"
    " account_id TEXT NOT NULL,"
    " idempotency_key TEXT NOT NULL,"
    " method TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " sent_at TEXT,"
    " state TEXT NOT NULL DEFAULT 'queued',"
    " last_error TEXT,"
    " response_status INTEGER,"
    " PRIMARY KEY (gateway, account_id, idempotency_key))";

// Undelivered rows of a scope, found without reading every delivered one.
constexpr const char* kCreatePendingIndex =
    "CREATE INDEX IF NOT EXISTS scoped_outbox_pending ON scoped_outbox (gateway, account_id, created_at)"
    " WHERE sent_at IS NULL";

// One JSON text per key in a scope; writing the key again replaces it.
constexpr const char* kCreateCache =
    "CREATE TABLE IF NOT EXISTS scoped_cache ("
    " gateway TEXT NOT NULL,"
    " account_id TEXT NOT NULL,"
    " key TEXT NOT NULL,"
    " value TEXT NOT NULL,"
    " cached_at TEXT NOT NULL,"
    " PRIMARY KEY (gateway, account_id, key))";

// venture_id is outside the primary key: an order has one row per gateway, account and device,
// whichever venture it names.
constexpr const char* kCreateJournal =
    "CREATE TABLE IF NOT EXISTS native_executions ("
    " gateway TEXT NOT NULL,"
    " account_id TEXT NOT NULL,"
    " device_id TEXT NOT NULL,"
    " order_id TEXT NOT NULL,"
    " venture_id TEXT NOT NULL,"
    " receipt TEXT NOT NULL,"
    " PRIMARY KEY (gateway, account_id, device_id, order_id))";

using Mode = sql::Transaction::Mode;

// Lets "gw" and "gw/" find the same rows; a text made of slashes alone becomes empty.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Thrown inside an operation for a refusal the caller must see by its code.
struct Refusal {
  // Not a std::exception and not an SQL error, so throwing it keeps the connection open and hands
  // the caller this exact code.
  std::string code;
};

// The empty test comes after stripping, so a gateway of "/" is refused too. The returned copy is
// the one to bind, or lookups would miss rows stored without the slash.
Scope checked(const Scope& scope) {
  Scope s{strip_trailing_slashes(scope.gateway), scope.account_id};
  if (s.gateway.empty() || s.account_id.empty()) throw Refusal{kVerifiedAccountRequired};
  return s;
}

// The same rule for the journal, which needs a device as well.
JournalScope checked(const JournalScope& scope) {
  JournalScope s{strip_trailing_slashes(scope.gateway), scope.account_id, scope.device_id};
  if (s.gateway.empty() || s.account_id.empty() || s.device_id.empty()) throw Refusal{kVerifiedAccountRequired};
  return s;
}

// enqueue compares bodies as text, so the form must be stable: with sorted keys, {"b":1,"a":2} and
// {"a":2,"b":1} encode alike. Changing it would make a repeat of an already stored row look like a
// conflict.
vtr::json::WriteOptions body_form() {
  vtr::json::WriteOptions o;
  o.sort_keys = true;
  o.ensure_ascii = true;
  return o;
}

// Cache values and fresh receipts keep their field order; receipts passed to save are sorted.
vtr::json::WriteOptions spaced_ascii(bool sorted) {
  vtr::json::WriteOptions o = vtr::json::python_default();
  o.sort_keys = sorted;
  return o;
}

// Damaged stored text becomes an error naming what was read, so it is not mistaken for a missing
// entry.
nlohmann::ordered_json decode_ordered(const std::string& text, const char* what) {
  auto parsed = vtr::json::parse_ordered(text);
  if (!parsed) throw std::runtime_error(std::string("stored ") + what + " is not JSON: " + parsed.error());
  return *parsed;
}

// Runs one operation, turning every failure into the result's error.
template <class F>
auto guarded(F&& body) -> vtr::Result<decltype(body())> {
  using T = decltype(body());
  try {
    // Operations that answer just success or failure have a void body, which cannot be returned as
    // a value.
    if constexpr (std::is_void_v<T>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const Refusal& r) {
    // The bare code is passed on because callers compare it, as the outbox route does with the
    // conflict code; other failures carry free text.
    return vtr::err(r.code);
  } catch (const std::exception& e) {
    return vtr::err(std::string(e.what()));
  }
}

}  // namespace

// Writes UTC text with an explicit offset, adding six fraction digits when the fraction is not
// zero. Within one second "+" sorts before ".", so sorting the text, as pending does, agrees with
// time.
std::string stored_time(vtr::time::SystemTime t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  auto secs = us / 1'000'000;
  auto frac = us % 1'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -500000 microseconds gives
  // 0 seconds and -500000, corrected to -1 second and 500000.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::string text = vtr::time::iso8601_utc(vtr::time::SystemTime(seconds(secs)), 0);
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  if (frac != 0) {
    // Room for the dot, six digits and the terminating zero.
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(frac));
    text += digits;
  }
  return text + "+00:00";
}

nlohmann::ordered_json to_json(const OutboxItem& item) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["idempotency_key"] = item.idempotency_key;
  j["method"] = item.method;
  j["path"] = item.path;
  // The item holds the sorted JSON type, so its body passes through text to become the ordered
  // one.
  j["body"] = nlohmann::ordered_json::parse(item.body.dump());
  j["created_at"] = item.created_at;
  j["state"] = item.state;
  // Absent values are written as null, so each listed item has the same fields.
  j["last_error"] = item.last_error ? nlohmann::ordered_json(*item.last_error) : nlohmann::ordered_json();
  j["response_status"] = item.response_status ? nlohmann::ordered_json(*item.response_status) : nlohmann::ordered_json();
  return j;
}

// Reached through a pointer, which lets the store's const operations open, replace and drop the
// connection.
struct Store::Shared {
  // Not recursive: an operation's body must not call another operation of the same store, or it
  // would wait for itself.
  std::mutex mu;
  std::optional<sql::Connection> db;
  // Device and inode of the opened file, by which a replacement at the same path is noticed.
  dev_t dev = 0;
  ino_t ino = 0;
};

// Touches no file; the folder and database are created when an operation first needs them.
Store::Store(fs::path folder, const vtr::time::Clock& clock)
    : folder_(std::move(folder)), file_(folder_ / kFileName), clock_(clock), shared_(std::make_shared<Shared>()) {}

namespace {

struct Opened {
  sql::Connection db;
  struct stat st;
};

// Creates folder and file as needed, sets the connection's durability and builds the tables. It
// runs on each new connection, so its steps have to tolerate a database that already exists.
Opened open_store(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
  // The file exists with its final mode before SQLite sees it, so no moment shows it readable.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string() + ": " + vtr::text::os_error_text(errno));
  struct stat st {};
  // The mode given at creation does not apply to a file that already existed, so it is set again
  // here.
  int rc = ::fchmod(fd, 0600);
  if (rc == 0) rc = ::fstat(fd, &st);
  // Saved because close may overwrite errno before the message is built.
  int saved = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot protect " + file.string() + ": " + vtr::text::os_error_text(saved));

  // Relies on the file made above, since this open does not create one; SQLite takes an empty file
  // as a new database.
  sql::Connection db = sql::Connection::open(file.string(), kBusyMs);
  // Deleted content is overwritten with zeros and does not linger in free pages.
  db.exec("PRAGMA secure_delete=ON");
  // A rollback journal that is cut back to nothing after each commit: every answered write is
  // on disk, and no page image of deleted content outlives its transaction in a side file (as
  // it would in a write-ahead log until the log is overwritten).
  db.exec("PRAGMA journal_mode=TRUNCATE");
  // Like the journal mode, this has to be set before the transaction begins; SQLite does not
  // change it inside one.
  db.exec("PRAGMA synchronous=FULL");
  // One transaction for the whole schema, so a failure part way leaves no half-built set of
  // tables.
  sql::Transaction tx(db);
  db.exec(kCreateOutbox);
  db.exec(kCreatePendingIndex);
  db.exec(kCreateCache);
  db.exec(kCreateJournal);
  // An earlier version kept sign-in tokens in this table.
  bool legacy = false;
  {
    // The block ends the lookup statement before the DELETE and the COMMIT run.
    auto found = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    legacy = found.bind(1, "cache").step();
  }
  // Preparing this against a database without the table would fail, hence the lookup first.
  if (legacy) db.prepare("DELETE FROM cache WHERE key = ?1").bind(1, "pkce_tokens").run();
  tx.commit();
  // The transaction is already committed, so its destructor leaves the moved-from connection
  // alone.
  return Opened{std::move(db), st};
}

}  // namespace

// Runs one operation on the shared connection, which the operation opens on first use (so a
// refusal it can tell without the file comes first). The connection is dropped after a failure
// and whenever the file at the store's path is no longer the one it has open (removed or
// replaced), so that no write goes to a file nobody will read again.
class Store::Db {
 public:
  Db(Shared& shared, const fs::path& folder, const fs::path& file) : shared_(shared), folder_(folder), file_(file) {}
  sql::Connection& operator*() { return get(); }
  sql::Connection* operator->() { return &get(); }

 private:
  sql::Connection& get();
  Shared& shared_;
  const fs::path& folder_;
  const fs::path& file_;
};

// Returns the open connection, or opens one when there is none or the file's identity no longer
// matches. A failed stat, such as for a removed file, counts as a mismatch.
sql::Connection& Store::Db::get() {
  if (shared_.db) {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0 || st.st_dev != shared_.dev || st.st_ino != shared_.ino) shared_.db.reset();
  }
  if (!shared_.db) {
    Opened opened = open_store(folder_, file_);
    shared_.db.emplace(std::move(opened.db));
    shared_.dev = opened.st.st_dev;
    shared_.ino = opened.st.st_ino;
  }
  return *shared_.db;
}

// The frame for each store operation. The mutex is held for the whole body, so threads sharing
// this store run one at a time, and the lambda's return type decides the type of the result.
template <class F>
auto Store::with_db(F&& body) const {
  return guarded([&] {
    std::lock_guard lock(shared_->mu);
    Db db(*shared_, folder_, file_);
    try {
      return body(db);
    } catch (const sql::Error&) {
      // Unwinding has already destroyed the body's statements and transaction, so the rollback ran
      // on a live connection before it is dropped. Refusals and JSON errors pass by this handler
      // and keep the connection.
      shared_->db.reset();
      throw;
    }
  });
}

// Stores a write once per key and scope. A repeat with the same content reports the existing row,
// and different content under the same key is a conflict.
vtr::Result<EnqueueResult> Store::enqueue(const std::string& method, const std::string& path,
                                          const nlohmann::json& body, const std::string& idempotency_key,
                                          const Scope& scope) const {
  return with_db([&](Db& db) {
    Scope s = checked(scope);
    std::string encoded = vtr::json::dump(body, body_form());
    // Takes the write lock before the lookup; otherwise another connection could insert the same
    // key between the SELECT and the INSERT.
    sql::Transaction tx(*db, Mode::immediate);
    auto found = db->prepare(
        "SELECT method, path, body, sent_at, state FROM scoped_outbox"
        " WHERE gateway = ?1 AND account_id = ?2 AND idempotency_key = ?3");
    found.bind(1, s.gateway).bind(2, s.account_id).bind(3, idempotency_key);
    if (found.step()) {
      if (found.text(0) != method || found.text(1) != path || found.text(2) != encoded)
        throw Refusal{kIdempotencyConflict};
      // Leaves without a commit, since nothing was written. Queueing the same write twice gives
      // replayed as false, then true; already_sent depends on whether sent_at has been filled.
      return EnqueueResult{idempotency_key, true, !found.is_null(3), found.text(4)};
    }
    // The state column is left to its default, "queued", the value returned below.
    db->prepare(
          "INSERT INTO scoped_outbox (gateway, account_id, idempotency_key, method, path, body, created_at)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind(1, s.gateway)
        .bind(2, s.account_id)
        .bind(3, idempotency_key)
        .bind(4, method)
        .bind(5, path)
        .bind(6, encoded)
        .bind(7, stored_time(clock_.now()))
        .run();
    tx.commit();
    return EnqueueResult{idempotency_key, false, false, "queued"};
  });
}

// Answers the scope's rows that have no sent_at, oldest first, so rejected and uncertain ones are
// included. rowid settles the order of rows created at the same microsecond.
vtr::Result<std::vector<OutboxItem>> Store::pending(const Scope& scope) const {
  return with_db([&](Db& db) {
    Scope s = checked(scope);
    sql::Transaction tx(*db);
    auto rows = db->prepare(
        "SELECT idempotency_key, method, path, body, created_at, state, last_error, response_status"
        " FROM scoped_outbox WHERE gateway = ?1 AND account_id = ?2 AND sent_at IS NULL"
        " ORDER BY created_at, rowid");
    rows.bind(1, s.gateway).bind(2, s.account_id);
    std::vector<OutboxItem> items;
    while (rows.step()) {
      OutboxItem item{rows.text(0), rows.text(1), rows.text(2), nullptr,
                      rows.text(4), rows.text(5), rows.optional_text(6), rows.optional_integer(7)};
      // One row that no longer reads must not hide the others.
      if (auto body = vtr::json::parse(rows.text(3))) {
        item.body = std::move(*body);
      } else {
        // Changes the returned item and not the stored row; its body stays null, and the delivery
        // loop skips it by this flag.
        item.readable = false;
        item.last_error = kUnreadableRow;
      }
      items.push_back(std::move(item));
    }
    tx.commit();
    return items;
  });
}

// Moves a row to sending if it is queued or was held back for authentication. The state test sits
// in the UPDATE itself, so of two callers one gets true and the other false.
vtr::Result<bool> Store::claim(const std::string& idempotency_key, const Scope& scope) const {
  return with_db([&](Db& db) {
    Scope s = checked(scope);
    sql::Transaction tx(*db, Mode::immediate);
    db->prepare(
          "UPDATE scoped_outbox SET state = 'sending', last_error = NULL"
          " WHERE gateway = ?1 AND account_id = ?2 AND idempotency_key = ?3"
          " AND state IN ('queued', 'auth_required')")
        .bind(1, s.gateway)
        .bind(2, s.account_id)
        .bind(3, idempotency_key)
        .run();
    // The full primary key is given, so the count is 0 or 1; 0 means an unknown key or a state
    // that may not be sent.
    bool claimed = db->changes() == 1;
    tx.commit();
    return claimed;
  });
}

// Settles a claimed row. A row that is not in the sending state is left as it was and the call
// still succeeds, so claim has to come first.
vtr::Status Store::record_result(const std::string& idempotency_key, const Scope& scope, const std::string& state,
                                 std::optional<std::int64_t> status, std::optional<std::string> error) const {
  return with_db([&](Db& db) {
    // "queued" is not accepted here; release is the way back to it.
    if (state != "rejected" && state != "delivered" && state != "uncertain" && state != "auth_required")
      throw Refusal{kInvalidDeliveryState};
    Scope s = checked(scope);
    std::optional<std::string> sent_at;
    // Of the accepted states, delivered alone sets the time and so takes the row out of pending;
    // the others write NULL.
    if (state == "delivered") sent_at = stored_time(clock_.now());
    sql::Transaction tx(*db, Mode::immediate);
    db->prepare(
          "UPDATE scoped_outbox SET state = ?4, response_status = ?5, last_error = ?6, sent_at = ?7"
          " WHERE gateway = ?1 AND account_id = ?2 AND idempotency_key = ?3 AND state = 'sending'")
        .bind(1, s.gateway)
        .bind(2, s.account_id)
        .bind(3, idempotency_key)
        .bind(4, state)
        .bind(5, status)
        .bind(6, error)
        .bind(7, sent_at)
        .run();
    tx.commit();
  });
}

// Puts a claimed row back to queued, for a send known not to have left. The reason stays visible
// on the row until the next claim clears it.
vtr::Status Store::release(const std::string& idempotency_key, const Scope& scope, const std::string& error) const {
  return with_db([&](Db& db) {
    Scope s = checked(scope);
    sql::Transaction tx(*db, Mode::immediate);
    db->prepare(
          "UPDATE scoped_outbox SET state = 'queued', response_status = NULL, last_error = ?4"
          " WHERE gateway = ?1 AND account_id = ?2 AND idempotency_key = ?3 AND state = 'sending'")
        .bind(1, s.gateway)
        .bind(2, s.account_id)
        .bind(3, idempotency_key)
        .bind(4, error)
        .run();
    tx.commit();
  });
}

// Covers every scope. A row left in sending may or may not have reached the gateway, and claim
// does not take uncertain rows, so it is not sent a second time.
vtr::Result<int> Store::recover_interrupted() const {
  return with_db([&](Db& db) {
    sql::Transaction tx(*db, Mode::immediate);
    db->prepare("UPDATE scoped_outbox SET state = 'uncertain', last_error = ?1 WHERE state = 'sending'")
        .bind(1, "interrupted_delivery")
        .run();
    int changed = db->changes();
    tx.commit();
    return changed;
  });
}

// Stores the value with its field order kept and a new time, replacing an earlier entry for the
// key.
vtr::Status Store::put_cache(const std::string& key, const nlohmann::ordered_json& value, const Scope& scope) const {
  return with_db([&](Db& db) {
    Scope s = checked(scope);
    std::string encoded = vtr::json::dump(value, spaced_ascii(false));
    sql::Transaction tx(*db, Mode::immediate);
    db->prepare(
          "INSERT OR REPLACE INTO scoped_cache (gateway, account_id, key, value, cached_at)"
          " VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, s.gateway)
        .bind(2, s.account_id)
        .bind(3, key)
        .bind(4, encoded)
        .bind(5, stored_time(clock_.now()))
        .run();
    tx.commit();
  });
}

// A missing entry is an empty optional within a success; text that does not parse is a failure.
vtr::Result<std::optional<nlohmann::ordered_json>> Store::get_cache(const std::string& key, const Scope& scope) const {
  return with_db([&](Db& db) -> std::optional<nlohmann::ordered_json> {
    Scope s = checked(scope);
    sql::Transaction tx(*db);
    auto row = db->prepare("SELECT value FROM scoped_cache WHERE gateway = ?1 AND account_id = ?2 AND key = ?3");
    row.bind(1, s.gateway).bind(2, s.account_id).bind(3, key);
    std::optional<nlohmann::ordered_json> value;
    if (row.step()) value = decode_ordered(row.text(0), "cache value");
    tx.commit();
    return value;
  });
}

// Tests that the store can be opened and written to. If another connection holds the lock beyond
// the wait, the answer is an error.
vtr::Status Store::probe() const {
  return with_db([&](Db& db) {
    sql::Transaction tx(*db, Mode::immediate);
    // Dropping the transaction rolls it back: only whether the write lock could be had matters.
  });
}

// Records that an order is starting, before any receipt can be saved. It works once per order and
// device, unless the earlier receipt says "not_started".
vtr::Status Store::create(const JournalScope& scope, const std::string& venture_id, const std::string& order_id) const {
  return with_db([&](Db& db) {
    JournalScope s = checked(scope);
    sql::Transaction tx(*db, Mode::immediate);
    auto row = db->prepare(
        "SELECT receipt FROM native_executions"
        " WHERE gateway = ?1 AND account_id = ?2 AND device_id = ?3 AND order_id = ?4");
    row.bind(1, s.gateway).bind(2, s.account_id).bind(3, s.device_id).bind(4, order_id);
    if (row.step()) {
      auto parsed = vtr::json::parse(row.text(0));
      // A receipt that does not parse, or lacks a state, counts as recorded, so an order whose
      // past is unclear is not started again.
      bool restartable = parsed && parsed->is_object() && parsed->contains("state") &&
                         (*parsed)["state"] == "not_started";
      if (!restartable) throw Refusal{kAlreadyRecorded};
    }
    nlohmann::ordered_json receipt = nlohmann::ordered_json::object();
    receipt["order_id"] = order_id;
    receipt["state"] = "starting";
    receipt["task_verified"] = false;
    // Replaces a restartable row as a whole, including its venture.
    db->prepare(
          "INSERT OR REPLACE INTO native_executions (gateway, account_id, device_id, order_id, venture_id, receipt)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, s.gateway)
        .bind(2, s.account_id)
        .bind(3, s.device_id)
        .bind(4, order_id)
        .bind(5, venture_id)
        .bind(6, vtr::json::dump(receipt, spaced_ascii(false)))
        .run();
    tx.commit();
  });
}

vtr::Status Store::save(const JournalScope& scope, const std::string& venture_id, const std::string& order_id,
                        const nlohmann::json& receipt) const {
  return with_db([&](Db& db) {
    JournalScope s = checked(scope);
    std::string encoded = vtr::json::dump(receipt, spaced_ascii(true));
    // Checked before the database is touched: 65536 bytes pass, 65537 are refused, and the earlier
    // receipt remains.
    if (encoded.size() > kMaxReceiptBytes) throw Refusal{kReceiptTooLarge};
    sql::Transaction tx(*db, Mode::immediate);
    db->prepare(
          "UPDATE native_executions SET receipt = ?6"
          " WHERE gateway = ?1 AND account_id = ?2 AND device_id = ?3 AND order_id = ?4 AND venture_id = ?5")
        .bind(1, s.gateway)
        .bind(2, s.account_id)
        .bind(3, s.device_id)
        .bind(4, order_id)
        .bind(5, venture_id)
        .bind(6, encoded)
        .run();
    // save updates and does not insert, so create must have run for the same venture. Throwing
    // here skips the commit.
    if (db->changes() != 1) throw Refusal{kExecutionMissing};
    tx.commit();
  });
}

// A known order asked for under another venture reads as missing, the same as an unknown one.
vtr::Result<std::optional<nlohmann::ordered_json>> Store::read(const JournalScope& scope, const std::string& venture_id,
                                                               const std::string& order_id) const {
  return with_db([&](Db& db) -> std::optional<nlohmann::ordered_json> {
    JournalScope s = checked(scope);
    sql::Transaction tx(*db);
    auto row = db->prepare(
        "SELECT receipt FROM native_executions WHERE gateway = ?1 AND account_id = ?2 AND device_id = ?3"
        " AND order_id = ?4 AND venture_id = ?5");
    row.bind(1, s.gateway).bind(2, s.account_id).bind(3, s.device_id).bind(4, order_id).bind(5, venture_id);
    std::optional<nlohmann::ordered_json> receipt;
    if (row.step()) receipt = decode_ordered(row.text(0), "receipt");
    tx.commit();
    return receipt;
  });
}

}  // namespace vtr::store
