#pragma once
// Thin scoped wrappers over the SQLite C interface for the records stores.
// Statement texts are always constants of this program; every outside value
// goes in as a bound parameter. A call that SQLite answers with success
// after a call of the records file-access layer failed under it (SQLite
// ignores a failed unlock) answers that I/O error instead.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolo {

// A failed SQLite call: its (extended) result code and the connection's
// message, kept as the cause of the store's own error.
struct SqliteError {
  int code = SQLITE_ERROR;
  std::string message;
  // For an I/O error that a system call of the records file-access layer
  // failed with: its error number and the path of the store directory;
  // 0 and empty otherwise.
  int system_error = 0;
  std::string directory;
  // "{message} (SQLite code {code})"
  std::string text() const;
  // text(), then ": " and the system error when one is kept.
  std::string cause() const;
};

template <class T>
using SqliteResult = std::expected<T, SqliteError>;

// The error of the last call on `db` that answered `rc`, with the system
// error behind an I/O error when the file-access layer met one.
SqliteError sqlite_error(sqlite3* db, int rc);

// A prepared statement, finalized when its owner goes away. One that goes
// away with a read still open (a row stepped to, neither its last step nor
// finish() after it) ends that read itself; a failure met as it ends is
// kept as unseen (take_unseen_records_failure), and the next call of these
// wrappers on the thread answers it before doing anything else.
class Statement {
 public:
  static SqliteResult<Statement> prepare(sqlite3* db, std::string_view sql);
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        read_open_(std::exchange(other.read_open_, false)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1; the bytes are copied.
  SqliteResult<void> bind_text(int index, std::string_view text);
  SqliteResult<void> bind_blob(int index, std::string_view bytes);
  SqliteResult<void> bind_int64(int index, std::int64_t value);
  SqliteResult<void> bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  // Outside a transaction, the read the statement makes ends with its last
  // step, and a failure met as it ends is that step's error.
  SqliteResult<bool> step();
  // Ends the statement's run before its last step (after the rows wanted),
  // and with it, outside a transaction, its read: a failure met as the read
  // ends is this call's error. A reader that stops early calls it before it
  // trusts what it read.
  SqliteResult<void> finish();
  // Steps to the end, expecting no row.
  SqliteResult<void> run();

  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  // The column's bytes, text or blob alike.
  std::string column_bytes(int index) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // A step answered a row and nothing has ended the run since.
  bool read_open_ = false;
};

// The failure met as a read ended that a statement left open when it went
// away, and that no call has answered yet; taking it clears it. Whatever
// answers a command checks it before it answers success.
std::optional<SqliteError> take_unseen_records_failure();

// Runs a batch of constant statements (pragmas, schema texts).
SqliteResult<void> execute_batch(sqlite3* db, const char* sql);

// The first column of the first row as an integer; a statement without a
// row is an error.
SqliteResult<std::int64_t> query_integer(sqlite3* db, std::string_view sql);

// The first column of the first row as bytes, none when there is no row or
// the value is NULL.
SqliteResult<std::optional<std::string>> query_bytes(sqlite3* db, std::string_view sql);

// The first column of every row, in order; a NULL reads as none.
SqliteResult<std::vector<std::optional<std::string>>> query_column(sqlite3* db, std::string_view sql);

}  // namespace tolo
