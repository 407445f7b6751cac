#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <cerrno>
#include <memory>
#include <optional>

#include "support/records_fixture.hpp"
#include "storage/records/records_database.hpp"
#include "storage/records/records_errors.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/records_vfs.hpp"
#include "storage/records/sqlite_statement.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::Scratch;

constexpr sqlite3_int64 kCap = 268'435'456;

// Calls the file-access layer the way SQLite does, on the store of a
// scratch held directory.
class RecordsVfsTest : public ::testing::Test {
 protected:
  RecordsVfsTest() {
    dir.mkdir("held");
    reopen(true);
    vfs = sqlite3_vfs_find(kRecordsVfsName);
  }
  ~RecordsVfsTest() override { close_all(); }

  void reopen(bool writer) {
    close_all();
    lock.reset();
    UniqueFd parent = test::open_directory(dir.path());
    auto opened = open_records_database(parent.get(), "held", test::open_directory(dir.at("held")), writer);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    lock = *opened;
  }
  std::string name(std::string_view file) const { return lock->token() + "/" + std::string(file); }

  // Opens through the layer; the file is closed at the end of the test.
  sqlite3_file* open_file(const std::string& file_name, int flags, int* rc) {
    files.push_back(std::make_unique<char[]>(static_cast<std::size_t>(vfs->szOsFile)));
    auto* file = reinterpret_cast<sqlite3_file*>(files.back().get());
    *rc = vfs->xOpen(vfs, file_name.empty() ? nullptr : file_name.c_str(), file, flags, nullptr);
    return file;
  }
  int open_rc(const std::string& file_name, int flags) {
    int rc = 0;
    open_file(file_name, flags, &rc);
    return rc;
  }
  int access(std::string_view file) {
    int result = -1;
    const int rc = vfs->xAccess(vfs, name(file).c_str(), SQLITE_ACCESS_EXISTS, &result);
    return rc == SQLITE_OK ? result : -rc;
  }
  void close_all() {
    for (auto& buffer : files) {
      auto* file = reinterpret_cast<sqlite3_file*>(buffer.get());
      if (file->pMethods != nullptr) file->pMethods->xClose(file);
    }
    files.clear();
  }

  Scratch dir;
  RecordsLockRef lock;
  sqlite3_vfs* vfs = nullptr;
  std::vector<std::unique_ptr<char[]>> files;
};

constexpr int kMainDb = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

TEST_F(RecordsVfsTest, OpensOnlyTheStoresDatabaseAndJournal) {
  ASSERT_NE(vfs, nullptr);
  EXPECT_NE(sqlite3_vfs_find(nullptr), vfs);  // never the default
  EXPECT_EQ(open_rc("", SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), SQLITE_CANTOPEN);
  EXPECT_EQ(open_rc(name("records.sqlite3"), SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
            SQLITE_CANTOPEN);
  EXPECT_EQ(open_rc(name("records.sqlite3-wal"), SQLITE_OPEN_WAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
            SQLITE_CANTOPEN);
  EXPECT_EQ(open_rc(name("records.sqlite3-journal"),
                    SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_DELETEONCLOSE),
            SQLITE_CANTOPEN);
  EXPECT_EQ(open_rc(name("other"), kMainDb), SQLITE_IOERR);
  EXPECT_EQ(open_rc("999999/records.sqlite3", kMainDb), SQLITE_IOERR);
  EXPECT_EQ(open_rc(name("records.sqlite3"), kMainDb), SQLITE_OK);

  // A released store's token reaches nothing any more.
  const std::string stale = name("records.sqlite3");
  reopen(true);
  EXPECT_EQ(open_rc(stale, kMainDb), SQLITE_IOERR);
  int result = 0;
  EXPECT_EQ(vfs->xAccess(vfs, stale.c_str(), SQLITE_ACCESS_EXISTS, &result), SQLITE_IOERR);
  char out[600];
  EXPECT_EQ(vfs->xFullPathname(vfs, stale.c_str(), sizeof out, out), SQLITE_IOERR);
  EXPECT_EQ(vfs->xFullPathname(vfs, name("records.sqlite3").c_str(), sizeof out, out), SQLITE_OK);
  EXPECT_EQ(std::string(out), name("records.sqlite3"));
}

TEST_F(RecordsVfsTest, APresentWalIsAnError) {
  EXPECT_EQ(access("records.sqlite3-wal"), 0);
  dir.write("held/records.sqlite3-wal", "");
  EXPECT_EQ(access("records.sqlite3-wal"), -SQLITE_IOERR);
}

TEST_F(RecordsVfsTest, TakesOverOnlyAJournalWithAKnownHeader) {
  const std::string magic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  for (auto [content, taken] : {std::pair{magic + "rest", true}, {std::string(8, '\0'), true}, {std::string(), true},
                                {std::string("\0\0\0", 3), true}, {std::string("garbage!"), false}}) {
    SCOPED_TRACE(content.size());
    dir.write("held/records.sqlite3-journal", content);
    reopen(true);
    EXPECT_EQ(access("records.sqlite3-journal"), taken ? 1 : -SQLITE_IOERR);
  }
}

TEST_F(RecordsVfsTest, WritesStopAtTheSizeCap) {
  int rc = 0;
  sqlite3_file* db = open_file(name("records.sqlite3"), kMainDb, &rc);
  ASSERT_EQ(rc, SQLITE_OK);
  EXPECT_EQ(db->pMethods->xWrite(db, "x", 1, kCap - 1), SQLITE_OK);
  EXPECT_EQ(db->pMethods->xWrite(db, "x", 1, kCap), SQLITE_IOERR);
  EXPECT_EQ(db->pMethods->xTruncate(db, kCap + 1), SQLITE_IOERR);
  sqlite3_int64 size = 0;
  EXPECT_EQ(db->pMethods->xFileSize(db, &size), SQLITE_OK);
  EXPECT_EQ(size, kCap);
  // Deleting a journal that is not there is no error.
  EXPECT_EQ(vfs->xDelete(vfs, name("records.sqlite3-journal").c_str(), 1), SQLITE_OK);
}

TEST_F(RecordsVfsTest, AReaderNeitherWritesNorLocksForWriting) {
  dir.write("held/records.sqlite3", "0123456789");
  reopen(false);
  EXPECT_EQ(open_rc(name("records.sqlite3"), kMainDb), SQLITE_CANTOPEN);
  int rc = 0;
  sqlite3_file* db = open_file(name("records.sqlite3"), SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &rc);
  ASSERT_EQ(rc, SQLITE_OK);
  EXPECT_EQ(db->pMethods->xWrite(db, "x", 1, 0), SQLITE_IOERR);
  EXPECT_EQ(db->pMethods->xTruncate(db, 0), SQLITE_IOERR);
  EXPECT_EQ(db->pMethods->xSync(db, SQLITE_SYNC_NORMAL), SQLITE_READONLY);
  EXPECT_EQ(db->pMethods->xLock(db, SQLITE_LOCK_SHARED), SQLITE_OK);
  EXPECT_EQ(db->pMethods->xLock(db, SQLITE_LOCK_RESERVED), SQLITE_READONLY);
  EXPECT_EQ(vfs->xDelete(vfs, name("records.sqlite3-journal").c_str(), 0), SQLITE_IOERR_DELETE);
  char buffer[16];
  EXPECT_EQ(db->pMethods->xRead(db, buffer, 16, 0), SQLITE_IOERR_SHORT_READ);
  EXPECT_EQ(std::string(buffer, 16), std::string("0123456789") + std::string(6, '\0'));
}

// An empty database beside an empty journal, as a write stopped before
// its first page leaves them: SQLite asks a reader for the write lock that
// would let it delete the journal, and the reader's refusal is no failure.
TEST_F(RecordsVfsTest, AReaderReadsAnEmptyDatabaseBesideAnEmptyJournal) {
  dir.write("held/records.sqlite3", "");
  dir.write("held/records.sqlite3-journal", "");
  reopen(false);
  const RecordsConnectionParameters parameters{SQLITE_OPEN_READWRITE, SQLITE_OPEN_READONLY, 1'000'000,
                                               +[] { return records_inconsistent_error(); }};
  auto database = open_records_connection(lock, false, parameters);
  ASSERT_TRUE(database.has_value()) << database.error().display();
  auto version = query_integer(database->connection(), "PRAGMA user_version");
  ASSERT_TRUE(version.has_value()) << version.error().text();
  EXPECT_EQ(*version, 0);
  EXPECT_FALSE(take_unseen_records_failure().has_value());
}

TEST_F(RecordsVfsTest, AReplacedFileFailsTheNextOperation) {
  int rc = 0;
  sqlite3_file* db = open_file(name("records.sqlite3"), kMainDb, &rc);
  ASSERT_EQ(rc, SQLITE_OK);
  ASSERT_EQ(db->pMethods->xWrite(db, "page", 4, 0), SQLITE_OK);
  char buffer[4];
  EXPECT_EQ(db->pMethods->xRead(db, buffer, 4, 0), SQLITE_OK);
  std::filesystem::copy_file(dir.at("held/records.sqlite3"), dir.at("copy"));
  std::filesystem::rename(dir.at("copy"), dir.at("held/records.sqlite3"));
  EXPECT_EQ(db->pMethods->xRead(db, buffer, 4, 0), SQLITE_IOERR);
}

// SQLite ignores a failed unlock as a read ends. The database replaced
// while a one-row read is under way fails only that unlock's look at it:
// the call that ended the read, its last step or finish(), answers it
// instead of success. A statement dropped with its read open ends the read
// itself, and the next call answers the failure; it is answered once.
TEST_F(RecordsVfsTest, AFailureAsAReadEndsFailsTheCallThatEndedIt) {
  const RecordsConnectionParameters parameters{SQLITE_OPEN_READWRITE, SQLITE_OPEN_READONLY, 1'000'000,
                                               +[] { return records_inconsistent_error(); }};
  enum class End { last_step, finish, dropped };
  for (End end : {End::last_step, End::finish, End::dropped}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::filesystem::remove(dir.at("held/records.sqlite3"));
    test::write_stored(dir.at("held/records.sqlite3"), "CREATE TABLE t(x); INSERT INTO t VALUES (7);");
    reopen(false);
    auto database = open_records_connection(lock, false, parameters);
    ASSERT_TRUE(database.has_value()) << database.error().display();
    sqlite3* db = database->connection();
    auto prepared = Statement::prepare(db, "SELECT x FROM t");
    ASSERT_TRUE(prepared.has_value());
    std::optional<Statement> select(std::move(*prepared));
    auto row = select->step();
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_EQ(select->column_int64(0), 7);
    std::filesystem::copy_file(dir.at("held/records.sqlite3"), dir.at("copy"));
    std::filesystem::rename(dir.at("copy"), dir.at("held/records.sqlite3"));
    SqliteResult<void> ended;
    if (end == End::last_step) {
      auto last = select->step();
      if (!last) ended = std::unexpected(last.error());
    } else if (end == End::finish) {
      ended = select->finish();
    }
    select.reset();
    // A look that reads no table: only a failure kept unseen fails it.
    auto next = query_integer(db, "SELECT 1");
    if (end == End::dropped) {
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().code, SQLITE_IOERR);
    } else {
      ASSERT_FALSE(ended.has_value());
      EXPECT_EQ(ended.error().code, SQLITE_IOERR);
      EXPECT_EQ(next.value_or(0), 1);
    }
    EXPECT_FALSE(take_unseen_records_failure().has_value());
  }
}

// What answers a command gets a failure no call answered as the records
// layer's refusal, naming the store directory and the system error.
TEST(RecordsFailureError, NamesTheDirectoryAndSystemError) {
  const std::string kWayOut = "; once the store can be read, the command can be run again";
  const ProviderError error = records_failure_error(SqliteError{SQLITE_IOERR, "disk I/O error", EIO, "/t/.store"});
  EXPECT_EQ(error.rendered(),
            std::string(kRecordsInconsistentMessage) + "; /t/.store: " + errno_text(EIO) + kWayOut);
  EXPECT_EQ(records_failure_error(SqliteError{SQLITE_IOERR, "disk I/O error"}).rendered(),
            std::string(kRecordsInconsistentMessage) + kWayOut);
}

}  // namespace
}  // namespace tolo
