#include "storage/records/damage_proof.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "storage/fs/unique_fd.hpp"
#include "storage/records/records_errors.hpp"
#include "storage/records/records_salvage.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

// Only what a record holds proves it damaged; every failed call, whatever
// its errno, and every SQLite result but the two that come from bytes read
// prove nothing.
TEST(DamageProof, OnlyWhatWasReadOrSeenProvesDamage) {
  const std::vector<std::pair<std::error_code, bool>> cases = {
      {unparsable_content(), true},
      {wrong_entry_type(), true},
      {lock_file_unfit(), true},
      {sqlite_result(SQLITE_NOTADB), true},
      {sqlite_result(SQLITE_CORRUPT), true},
      {sqlite_result(SQLITE_CORRUPT_INDEX), true},
      {sqlite_result(SQLITE_IOERR), false},
      {sqlite_result(SQLITE_IOERR_SHORT_READ), false},
      {sqlite_result(SQLITE_BUSY), false},
      {sqlite_result(SQLITE_LOCKED), false},
      {sqlite_result(SQLITE_READONLY_ROLLBACK), false},
      {sqlite_result(SQLITE_CANTOPEN), false},
      {sqlite_result(SQLITE_NOMEM), false},
      {held_object_changed(), false},
      {std::error_code(), false},
  };
  for (const auto& [failure, proves] : cases) {
    SCOPED_TRACE(failure.category().name() + std::string(" ") + std::to_string(failure.value()));
    EXPECT_EQ(proves_damage(failure), proves);
    EXPECT_EQ(proves_damage(with_failure(ProviderError{ErrorCode::recovery_required, "x", std::nullopt}, failure)),
              proves);
  }
  for (int err : {EIO, EACCES, EMFILE, ENOMEM, EINTR, ENOSPC, ENOENT, ELOOP, ENOTDIR, EISDIR, EINVAL}) {
    SCOPED_TRACE(err);
    EXPECT_FALSE(proves_damage(std::error_code(err, std::system_category())));
    EXPECT_FALSE(proves_damage(failure_of(FileFailure{err, "x"})));
  }
  EXPECT_TRUE(proves_damage(failure_of(FileFailure{EISDIR, "is a directory", true})));
}

// The rows a query reads from a store moved aside, up to the first failure,
// whatever stands at its lock file; nothing from what is no database, or
// from a link at its name or at the store's.
TEST(RecordsSalvage, ReadsWhatTheDatabaseStillHolds) {
  test::Scratch dir;
  sqlite3* db = nullptr;
  dir.mkdir("store");
  ASSERT_EQ(sqlite3_open(dir.at("store/records.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (a TEXT, b BLOB); INSERT INTO t VALUES ('one', x'00ff'), ('two', NULL)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  dir.fifo("store/records.lock");
  const std::string_view query = "SELECT a, b FROM t ORDER BY a";
  const UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);

  const SalvagedRows read = salvage_rows(parent.get(), "store", query, 2);
  EXPECT_TRUE(read.whole);
  using Row = std::vector<std::optional<std::string>>;
  EXPECT_EQ(read.rows, (std::vector<Row>{Row{"one", std::string("\0\xff", 2)}, Row{"two", std::nullopt}}));

  dir.symlink(dir.at("store"), "linked");
  dir.symlink(dir.at("store/records.sqlite3"), "linked-database/records.sqlite3");
  dir.write("garbage/records.sqlite3", std::string(4096, 'x'));
  dir.mkdir("empty");
  for (const char* name : {"linked", "linked-database", "garbage", "empty", "absent"}) {
    SCOPED_TRACE(name);
    const SalvagedRows none = salvage_rows(parent.get(), name, query, 2);
    EXPECT_TRUE(none.rows.empty());
    EXPECT_FALSE(none.whole);
  }
}

}  // namespace
}  // namespace tolo
