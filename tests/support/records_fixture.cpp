/*
 * Provides a child process that keeps a flock, and small SQLite helpers that each open a file, run
 * their SQL and close it again. The lock holder and its parent talk over two pipes: one reports
 * whether the lock was taken, the other keeps the child alive until its write end closes. Failures
 * in the SQLite helpers are recorded as test failures and yield an empty or default result, so the
 * calling test goes on.
 */
#include "support/records_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolo::test {

UniqueFd open_directory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  return fd;
}

LockHolder::LockHolder(const std::string& path, int how) {
  int ready[2];
  int release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // The lock must belong to another process's open file, so the child opens `path` itself after
  // the fork.
  child_ = ::fork();
  if (child_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // With LOCK_NB a lock held elsewhere gives '0' at once; a waiting flock would leave the parent
    // stuck in its read below.
    const char ok = (fd >= 0 && ::flock(fd, how | LOCK_NB) == 0) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    char byte;
    // Blocks until the write end is closed everywhere, which also happens if the parent dies; the
    // exit then drops the lock.
    while (::read(release[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_fd_ = release[1];
  char ok = '0';
  // The parent has closed its own write end, so a child that dies before reporting gives end of
  // file here, which counts as not holding.
  if (::read(ready[0], &ok, 1) != 1) ok = '0';
  ::close(ready[0]);
  holding_ = ok == '1';
}

LockHolder::~LockHolder() {
  // Closing must come before waitpid, since the child exits only on end of file.
  if (release_fd_ >= 0) ::close(release_fd_);
  if (child_ > 0) {
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
}

namespace {

sqlite3* open_plain(const std::string& file, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db);
    // SQLite usually hands out a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

std::vector<std::string> column(sqlite3* db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return rows;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Integers are converted to text here, so 7 arrives as "7". NULL and zero-length values give a
    // null pointer and become an empty string.
    const void* data = sqlite3_column_blob(stmt, 0);
    rows.emplace_back(data != nullptr ? static_cast<const char*>(data) : "",
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  return rows;
}

}  // namespace

StoredDatabase read_stored_database(const std::string& file) {
  StoredDatabase stored;
  sqlite3* db = open_plain(file, SQLITE_OPEN_READONLY);
  if (db == nullptr) return stored;
  auto first = [&](const char* sql) {
    auto rows = column(db, sql);
    // -1 means the query gave no row, which differs from a stored 0.
    return rows.empty() ? std::int64_t{-1} : std::stoll(rows.front());
  };
  stored.application_id = first("PRAGMA application_id");
  stored.user_version = first("PRAGMA user_version");
  stored.schema = column(db, "SELECT sql FROM sqlite_schema ORDER BY name");
  sqlite3_close(db);
  return stored;
}

std::vector<std::string> query_stored(const std::string& file, const std::string& sql) {
  sqlite3* db = open_plain(file, SQLITE_OPEN_READONLY);
  if (db == nullptr) return {};
  auto rows = column(db, sql);
  sqlite3_close(db);
  return rows;
}

void write_stored(const std::string& file, const std::string& sql) {
  sqlite3* db = open_plain(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (db == nullptr) return;
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) ADD_FAILURE() << sql << ": " << message;
  sqlite3_free(message);
  sqlite3_close(db);
}

}  // namespace tolo::test
