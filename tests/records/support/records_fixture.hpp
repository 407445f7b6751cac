#pragma once
// Scratch directories, a second process that holds a lock, and direct reads
// and writes of database files through SQLite's own default file access,
// for building and checking stores independently of the code under test.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/errors.hpp"
#include "storage/fs/identity.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo::test {

// A fresh directory under the temporary directory, removed with everything
// in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(std::string_view relative) const;
  void write(std::string_view relative, std::string_view content) const;
  void mkdir(std::string_view relative) const;
  bool exists(std::string_view relative) const;
  Identity identity(std::string_view relative = "") const;
  mode_t mode(std::string_view relative) const;

 private:
  std::string path_;
};

// A read-only directory descriptor of `path`.
UniqueFd open_directory(const std::string& path);

// Another process that holds flock(`how`) on `path` until this object goes.
class LockHolder {
 public:
  LockHolder(const std::string& path, int how);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool holding() const { return holding_; }

 private:
  pid_t child_ = -1;
  int release_fd_ = -1;
  bool holding_ = false;
};

// What a database file holds, read through SQLite's default file access.
struct StoredDatabase {
  std::int64_t application_id = 0;
  std::int64_t user_version = 0;
  std::vector<std::string> schema;  // sql of sqlite_schema ORDER BY name
};
StoredDatabase read_stored_database(const std::string& file);
// The first column of every row of `sql`, as bytes.
std::vector<std::string> query_stored(const std::string& file, const std::string& sql);
// Runs `sql` on a database file (created when missing) through the default
// file access, outside any store.
void write_stored(const std::string& file, const std::string& sql);

// The result failed with exactly this code and message.
template <class T>
::testing::AssertionResult failed_with(const Result<T>& result, ErrorCode code, std::string_view message) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  if (result.error().code != code || result.error().message != message)
    return ::testing::AssertionFailure() << "failed with " << result.error().display();
  return ::testing::AssertionSuccess();
}

}  // namespace tolo::test
