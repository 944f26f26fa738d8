#pragma once
// A thin owner of SQLite connections and statements. Every value reaches SQL as a bound
// parameter; failures are thrown as sql::Error and turned into results by the store.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vtr::store::sql {

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class Statement;

class Connection {
 public:
  // Opens an existing file read-write; links are refused. Waits up to `busy_ms` for a lock.
  static Connection open(const std::string& path, int busy_ms);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  // Fixed statement text only: nothing from outside goes into `sql`.
  void exec(const char* sql);
  Statement prepare(std::string_view sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  int changes() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  friend class Statement;
  friend class Transaction;
  [[noreturn]] void fail(int rc) const;
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, const std::optional<std::int64_t>& value);
  Statement& bind_null(int index);

  // True while a row is available.
  bool step();
  // Runs a statement that yields no rows.
  void run();

  bool is_null(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;

 private:
  Statement(const Connection& owner, sqlite3_stmt* stmt) : owner_(&owner), stmt_(stmt) {}
  friend class Connection;
  void check_bind(int rc);
  const Connection* owner_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN on construction; rolled back on destruction unless committed.
class Transaction {
 public:
  enum class Mode { deferred, immediate };
  Transaction(Connection& db, Mode mode = Mode::deferred);
  Transaction(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& db_;
  bool open_ = true;
};

}  // namespace vtr::store::sql
