#include <fmt/format.h>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/records_fixture.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "storage/records/records_errors.hpp"
#include "software/store/software_store.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::Scratch;

const std::string kOwnerText =
    "CREATE TABLE owner (singleton INTEGER PRIMARY KEY CHECK(singleton=1), root TEXT NOT NULL) STRICT";
const std::string kRecordsText =
    "CREATE TABLE records (kind TEXT NOT NULL CHECK(kind IN "
    "('installation','preparation','removal','switch','receipt')), command TEXT NOT NULL, version TEXT NOT NULL, "
    "payload BLOB NOT NULL, PRIMARY KEY(kind,command,version)) STRICT, WITHOUT ROWID";
const std::string kOperationsText =
    "CREATE TABLE operations (id TEXT PRIMARY KEY, digest TEXT NOT NULL, active INTEGER CHECK(active=1), intent BLOB "
    "NOT NULL, outcome BLOB, CHECK((active IS NULL)=(outcome IS NOT NULL))) STRICT, WITHOUT ROWID";
const std::string kOneActiveText = "CREATE UNIQUE INDEX one_active ON operations(active) WHERE active IS NOT NULL";
constexpr std::int64_t kQarn = ('Q' << 24) | ('A' << 16) | ('R' << 8) | 'N';
const std::string kStoreMessage =
    "software record, content or directory identity is inconsistent; recorded objects were preserved";

// A scratch prefix with the paths of its software store.
class Prefix {
 public:
  std::string database() const { return dir.at(".olvent-software/records.sqlite3"); }
  std::string owner_root() const {
    const Identity id = dir.identity();
    return "{\"device\":" + std::to_string(id.device) + ",\"inode\":" + std::to_string(id.inode) + "}";
  }
  Result<std::optional<SoftwareRecords>> open(bool writer) const {
    // The installer holds its prefix by a path-only handle.
    auto prefix = open_absolute_directory(dir.path());
    EXPECT_TRUE(prefix.has_value());
    return open_software_records(prefix->get(), writer);
  }
  // A version-1 store for this prefix, as an older writer left it.
  void write_version_one() const {
    dir.mkdir(".olvent-software");
    dir.write(".olvent-software/records.lock", "");
    test::write_stored(database(), kOwnerText + "; " + kRecordsText + "; INSERT INTO owner VALUES (1,'" +
                                       owner_root() +
                                       "'); INSERT INTO records VALUES ('receipt','tolo','1.0.0',x'7b7d'); "
                                       "PRAGMA application_id=" +
                                       std::to_string(kQarn) + "; PRAGMA user_version=1;");
  }

  Scratch dir;
};

class SoftwareStoreTest : public ::testing::Test, public Prefix {
 protected:
  // Opens the store, as a writer or a reader, expects it at `version` and
  // closes it again.
  void expect_opened_at(bool writer, int version) {
    auto opened = open(writer);
    ASSERT_TRUE(opened.has_value() && opened->has_value()) << (opened ? "none" : opened.error().display());
    EXPECT_EQ((*opened)->schema_version, version);
  }
};

TEST_F(SoftwareStoreTest, ReaderFindsNothingAndWriterCreatesTheStore) {
  auto read = open(false);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_FALSE(read->has_value());
  EXPECT_FALSE(dir.exists(".olvent-software"));

  {
    auto written = open(true);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    ASSERT_TRUE(written->has_value());
    EXPECT_EQ((*written)->schema_version, 2);
  }
  test::StoredDatabase stored = test::read_stored_database(database());
  EXPECT_EQ(stored.application_id, kQarn);
  EXPECT_EQ(stored.user_version, 2);
  EXPECT_EQ(stored.schema, (std::vector<std::string>{kOneActiveText, kOperationsText, kOwnerText, kRecordsText}));
  EXPECT_EQ(test::query_stored(database(), "SELECT root FROM owner WHERE singleton=1"),
            std::vector<std::string>{owner_root()});
  EXPECT_EQ(dir.mode(".olvent-software/records.lock"), 0600u);

  // Now a reader sees the same store.
  expect_opened_at(false, 2);
}

TEST_F(SoftwareStoreTest, ReaderOnAnEmptyDatabaseFindsNothing) {
  dir.mkdir(".olvent-software");
  dir.write(".olvent-software/records.lock", "");
  dir.write(".olvent-software/records.sqlite3", "");
  auto read = open(false);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_FALSE(read->has_value());
}

TEST_F(SoftwareStoreTest, VersionOneIsReadAsItIsAndUpgradedByAWriter) {
  write_version_one();
  expect_opened_at(false, 1);
  EXPECT_EQ(test::read_stored_database(database()).user_version, 1);
  expect_opened_at(true, 2);
  test::StoredDatabase stored = test::read_stored_database(database());
  EXPECT_EQ(stored.user_version, 2);
  EXPECT_EQ(stored.schema, (std::vector<std::string>{kOneActiveText, kOperationsText, kOwnerText, kRecordsText}));
  EXPECT_EQ(test::query_stored(database(), "SELECT kind || ':' || command || ':' || version FROM records"),
            std::vector<std::string>{"receipt:tolo:1.0.0"});
}

// Every prefix or store the opener does not recognise is refused, for
// readers and writers alike, and left as it was.
TEST_F(SoftwareStoreTest, RefusesForeignStoresAndFiles) {
  struct Case {
    const char* name;
    std::function<void(Prefix&)> arrange;
    bool reader_only = false;
    std::int64_t stored_version = 1;  // as arranged; a refusal must leave it
  };
  const auto sql = [](std::string statement) {
    return [statement](Prefix& p) {
      p.write_version_one();
      test::write_stored(p.database(), statement);
    };
  };
  const auto file = [](std::string name) {
    return [name](Prefix& p) {
      p.write_version_one();
      p.dir.write(".olvent-software/" + name, "");
    };
  };
  const std::vector<Case> cases = {
      {"a lookalike of the store directory", [](Prefix& p) { p.dir.mkdir(".olvent-software-old"); }},
      {"a journal without its database",
       [](Prefix& p) {
         p.dir.mkdir(".olvent-software");
         p.dir.write(".olvent-software/records.sqlite3-journal", "");
       }},
      {"an extra table", sql("CREATE TABLE notes (x)")},
      {"application id 0 at version 2", sql("PRAGMA application_id=0; PRAGMA user_version=2"), false, 2},
      {"an owner for another directory", sql("UPDATE owner SET root='{\"device\":1,\"inode\":2}'")},
      {"a WAL file", file("records.sqlite3-wal")},
      {"a foreign file", file("notes")},
  };
  for (const Case& c : cases) {
    for (bool writer : {false, true}) {
      if (writer && c.reader_only) continue;
      SCOPED_TRACE(std::string(c.name) + (writer ? " (writer)" : " (reader)"));
      Prefix fresh;
      c.arrange(fresh);
      // A store written for another directory names the prefix as moved or
      // copied.
      const std::string path = fresh.dir.path();
      const std::string expected =
          std::string(c.name) == "an owner for another directory"
              ? fmt::format("{}; {} is not the directory its records were written for: its directory identity differs, so it was moved "
        "or copied into place, and its records cannot be carried over to it; install into a new prefix, or "
        "delete {} and plan and apply software_install again", kStoreMessage, path, path)
              : std::string(kStoreMessage);
      auto opened = fresh.open(writer);
      EXPECT_TRUE(test::failed_with(opened, ErrorCode::recovery_required, expected));
      auto prefix = open_absolute_directory(path);
      ASSERT_TRUE(prefix.has_value());
      EXPECT_TRUE(test::failed_with(hold_software_store(prefix->get()), ErrorCode::recovery_required, expected));
      if (std::string(c.name) == "a journal without its database") {
        EXPECT_TRUE(fresh.dir.exists(".olvent-software/records.sqlite3-journal"));
        EXPECT_FALSE(fresh.dir.exists(".olvent-software/records.sqlite3"));
      }
      if (fresh.dir.exists(".olvent-software/records.sqlite3")) {
        EXPECT_EQ(test::read_stored_database(fresh.database()).user_version, c.stored_version);
      }
    }
  }
}

TEST_F(SoftwareStoreTest, ReadersShareTheLockAndWritersHoldItAlone) {
  { ASSERT_TRUE(open(true).has_value()); }
  const std::string lock = dir.at(".olvent-software/records.lock");
  {
    test::LockHolder other(lock, LOCK_SH);
    ASSERT_TRUE(other.holding());
    EXPECT_TRUE(open(false).has_value());
    EXPECT_TRUE(test::failed_with(open(true), ErrorCode::lock_unavailable, std::string(kRecordsLockBusyMessage)));
  }
  {
    test::LockHolder other(lock, LOCK_EX);
    ASSERT_TRUE(other.holding());
    EXPECT_TRUE(test::failed_with(open(false), ErrorCode::lock_unavailable, std::string(kRecordsLockBusyMessage)));
  }
  // One process opens a store once at a time.
  auto first = open(false);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE(test::failed_with(open(false), ErrorCode::lock_unavailable, std::string(kRecordsAlreadyOpenMessage)));
}

// A held store keeps "records.lock" from every other holder for as long as
// it is held, serves every open of its prefix's store, and changes nothing
// until a writer's open needs it current.
TEST_F(SoftwareStoreTest, AHeldStoreServesEveryOpenAndChangesNothingUntilWritten) {
  write_version_one();
  const std::string lock = dir.at(".olvent-software/records.lock");
  auto prefix = open_absolute_directory(dir.path());
  ASSERT_TRUE(prefix.has_value());
  {
    auto held = hold_software_store(prefix->get());
    ASSERT_TRUE(held.has_value()) << held.error().display();
    EXPECT_FALSE(test::LockHolder(lock, LOCK_SH).holding());
    expect_opened_at(false, 1);
    expect_opened_at(false, 1);
    EXPECT_EQ(test::read_stored_database(database()).user_version, 1);
    expect_opened_at(true, 2);
    EXPECT_EQ(test::read_stored_database(database()).user_version, 2);
    EXPECT_FALSE(test::LockHolder(lock, LOCK_SH).holding());
  }
  EXPECT_TRUE(test::LockHolder(lock, LOCK_EX).holding());
}

TEST_F(SoftwareStoreTest, AHeldPrefixWithoutAStoreGetsOneFromItsFirstWriter) {
  dir.mkdir(".olvent-software");
  auto prefix = open_absolute_directory(dir.path());
  ASSERT_TRUE(prefix.has_value());
  auto held = hold_software_store(prefix->get());
  ASSERT_TRUE(held.has_value()) << held.error().display();
  auto read = open(false);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_FALSE(read->has_value());
  EXPECT_FALSE(dir.exists(".olvent-software/records.sqlite3"));
  {
    auto written = open(true);
    ASSERT_TRUE(written.has_value() && written->has_value());
  }
  EXPECT_FALSE(test::LockHolder(dir.at(".olvent-software/records.lock"), LOCK_SH).holding());
  auto again = open(false);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->schema_version, 2);
}

}  // namespace
}  // namespace tolo
