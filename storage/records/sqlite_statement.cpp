#include "storage/records/sqlite_statement.hpp"

#include <fmt/format.h>

#include "platform/errors.hpp"
#include "storage/records/records_vfs.hpp"

namespace tolo {

std::string SqliteError::text() const { return fmt::format("{} (SQLite code {})", message, code); }

std::string SqliteError::cause() const {
  return system_error == 0 ? text() : fmt::format("{}: {}", text(), errno_text(system_error));
}

namespace {

// An I/O error SQLite reports carries the system error its file-access
// layer last failed with, and where.
SqliteError with_system_failure(SqliteError error) {
  if ((error.code & 0xff) == SQLITE_IOERR || (error.code & 0xff) == SQLITE_CANTOPEN) {
    RecordsSystemFailure failure = last_records_system_failure();
    error.system_error = failure.err;
    error.directory = std::move(failure.directory);
  }
  return error;
}

// SQLite goes on past some failed calls of the file-access layer: it
// ignores a failed unlock as a read ends (even inside prepare, which reads
// the schema, or at a COMMIT), and its integrity check reports a page it
// could not read among its findings. The layer counts every failure, so a
// call into SQLite that met one and still answered success is answered as
// the I/O error it met.
class PassedOverFailures {
 public:
  PassedOverFailures() : before_(records_layer_failure_count()) {}
  std::optional<SqliteError> met() const {
    if (records_layer_failure_count() == before_) return std::nullopt;
    RecordsSystemFailure failed = last_records_system_failure();
    return SqliteError{SQLITE_IOERR, sqlite3_errstr(SQLITE_IOERR), failed.err, std::move(failed.directory)};
  }

 private:
  std::uint64_t before_;
};

// Kept per thread, as the layer's failures are.
thread_local std::optional<SqliteError> unseen_failure;

}  // namespace

std::optional<SqliteError> take_unseen_records_failure() { return std::exchange(unseen_failure, std::nullopt); }

Statement::~Statement() {
  // A reader that stopped at the row it wanted and never ended its read:
  // what failed as the read ends must still reach an answer.
  if (read_open_) {
    const PassedOverFailures failures;
    sqlite3_reset(stmt_);
    if (auto passed_over = failures.met(); passed_over && !unseen_failure) unseen_failure = std::move(*passed_over);
  }
  sqlite3_finalize(stmt_);
}

SqliteError sqlite_error(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return with_system_failure(SqliteError{rc, message != nullptr ? message : sqlite3_errstr(rc)});
}

SqliteResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  if (auto unseen = take_unseen_records_failure()) return std::unexpected(std::move(*unseen));
  sqlite3_stmt* stmt = nullptr;
  const PassedOverFailures failures;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  std::optional<SqliteError> passed_over = failures.met();
  if (rc != SQLITE_OK || passed_over) {
    SqliteError error = rc != SQLITE_OK ? sqlite_error(db, rc) : std::move(*passed_over);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(error));
  }
  if (stmt == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  return Statement(db, stmt);
}

SqliteResult<void> Statement::bind_text(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

SqliteResult<void> Statement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob still binds as a blob, not as NULL.
  const int rc = bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                               : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

SqliteResult<void> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

SqliteResult<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

SqliteResult<bool> Statement::step() {
  // A run that answers an error is its caller's to abandon.
  read_open_ = false;
  if (auto unseen = take_unseen_records_failure()) return std::unexpected(std::move(*unseen));
  const PassedOverFailures failures;
  const int rc = sqlite3_step(stmt_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(sqlite_error(db_, rc));
  if (auto passed_over = failures.met()) return std::unexpected(std::move(*passed_over));
  read_open_ = rc == SQLITE_ROW;
  return read_open_;
}

SqliteResult<void> Statement::finish() {
  read_open_ = false;
  const PassedOverFailures failures;
  // Its own result is that of the last step, which was answered already.
  sqlite3_reset(stmt_);
  if (auto unseen = take_unseen_records_failure()) return std::unexpected(std::move(*unseen));
  if (auto passed_over = failures.met()) return std::unexpected(std::move(*passed_over));
  return {};
}

SqliteResult<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string Statement::column_bytes(int index) const {
  const void* data = sqlite3_column_blob(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

SqliteResult<void> execute_batch(sqlite3* db, const char* sql) {
  if (auto unseen = take_unseen_records_failure()) return std::unexpected(std::move(*unseen));
  char* message = nullptr;
  const PassedOverFailures failures;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqliteError error = with_system_failure(
        SqliteError{sqlite3_extended_errcode(db), message != nullptr ? message : sqlite3_errstr(rc)});
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  if (auto passed_over = failures.met()) return std::unexpected(std::move(*passed_over));
  return {};
}

SqliteResult<std::int64_t> query_integer(sqlite3* db, std::string_view sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SqliteError{SQLITE_ERROR, "the statement gave no row"});
  const std::int64_t value = stmt->column_int64(0);
  if (auto finished = stmt->finish(); !finished) return std::unexpected(finished.error());
  return value;
}

SqliteResult<std::optional<std::string>> query_bytes(sqlite3* db, std::string_view sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  std::optional<std::string> value;
  if (*row && !stmt->column_is_null(0)) value = stmt->column_bytes(0);
  if (auto finished = stmt->finish(); !finished) return std::unexpected(finished.error());
  return value;
}

SqliteResult<std::vector<std::optional<std::string>>> query_column(sqlite3* db, std::string_view sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::optional<std::string>> values;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return values;
    if (stmt->column_is_null(0))
      values.emplace_back();
    else
      values.emplace_back(stmt->column_bytes(0));
  }
}

}  // namespace tolo
