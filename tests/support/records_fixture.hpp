#pragma once
// A second process that holds a lock, and direct reads and writes of
// database files through SQLite's own default file access, for building and
// checking stores independently of the code under test.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/fs/unique_fd.hpp"

namespace tolo::test {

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

}  // namespace tolo::test
