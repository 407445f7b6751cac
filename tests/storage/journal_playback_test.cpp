#include "storage/records/journal_playback.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "support/scratch.hpp"

namespace tolo {
namespace {

void exec(sqlite3* db, const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

// A writer stopped with its transaction half written: SQLite has spilled
// pages into the database file, their before-images in the journal. The
// journal played back in memory gives the committed bytes again, whichever
// way the transaction changed the file's length.
TEST(JournalPlayback, AStoppedWritersJournalGivesBackTheCommittedBytes) {
  const struct Case {
    const char* name;
    const char* change;
  } cases[] = {
      {"the file grows", "WITH RECURSIVE s(v) AS (SELECT 100 UNION ALL SELECT v + 1 FROM s WHERE v < 400) "
                         "INSERT INTO t SELECT v, randomblob(3000) FROM s"},
      {"pages rewritten in place", "UPDATE t SET payload = randomblob(3000)"},
      {"rows deleted", "DELETE FROM t WHERE id % 2 = 0; UPDATE t SET payload = randomblob(2000)"},
  };
  for (const Case& c : cases) {
    test::Scratch dir;
    const std::string path = dir.at("store.sqlite3");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    exec(db, "PRAGMA journal_mode=DELETE; PRAGMA cache_size=2; CREATE TABLE t(id INTEGER PRIMARY KEY, payload BLOB)");
    exec(db, "WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s WHERE v < 99) "
             "INSERT INTO t SELECT v, randomblob(3000) FROM s");
    const std::string committed = test::read_file(path);
    exec(db, "BEGIN");
    exec(db, c.change);
    const std::string half_written = test::read_file(path);
    const std::string journal = test::read_file(path + "-journal");
    ASSERT_NE(half_written, committed) << c.name << ": nothing was spilled into the file";
    const std::optional<std::string> played = play_back_journal(half_written, journal);
    ASSERT_TRUE(played.has_value()) << c.name;
    EXPECT_EQ(*played, committed) << c.name;
    exec(db, "ROLLBACK");
    sqlite3_close(db);
  }
}

TEST(JournalPlayback, AJournalWithoutAValidHeaderIsNotPlayedBack) {
  EXPECT_FALSE(play_back_journal("db", "").has_value());
  EXPECT_FALSE(play_back_journal("db", std::string(512, '\0')).has_value());
}

}  // namespace
}  // namespace tolo
