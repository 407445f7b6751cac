#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>

#include "support/records_fixture.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/fs/target.hpp"
#include "forward/request/refusal_cause.hpp"
#include "forward/store/forward_store.hpp"
#include "storage/records/records_errors.hpp"
#include "storage/records/damage_proof.hpp"
#include "storage/target_file_limits.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::Scratch;

constexpr const char* kControl = ".tolo-setup-system";
const std::string kForwardMessage(kForwardChangedMessage);

// The texts SQLite must keep, as the file format fixes them.
const std::string kOwnerText =
    "CREATE TABLE owner (singleton INTEGER PRIMARY KEY CHECK(singleton=1), identity BLOB NOT NULL) STRICT";
const std::string kOperationsV1Text =
    "CREATE TABLE operations (id TEXT PRIMARY KEY, digest TEXT NOT NULL, admission BLOB NOT NULL, context BLOB NOT "
    "NULL, stage BLOB, phase TEXT NOT NULL CHECK(phase IN ('applying','finishing','completed')), active INTEGER "
    "CHECK(active=1), outcome BLOB, CHECK((active IS NULL)=(phase='completed'))) STRICT, WITHOUT ROWID";
const std::string kOperationsV2Text =
    "CREATE TABLE \"operations\" (id TEXT PRIMARY KEY, digest TEXT NOT NULL, admission BLOB NOT NULL, context BLOB "
    "NOT NULL, stage BLOB, phase TEXT NOT NULL CHECK(phase IN ('prepared','applying','finishing','completed')), "
    "active INTEGER CHECK(active=1), outcome BLOB, CHECK((active IS NULL)=(phase='completed'))) STRICT, WITHOUT ROWID";
const std::string kOneActiveText = "CREATE UNIQUE INDEX one_active ON operations(active) WHERE active IS NOT NULL";
const std::string kChangesText =
    "CREATE TABLE changes (operation TEXT NOT NULL, sequence INTEGER NOT NULL, metadata BLOB NOT NULL, payload BLOB, "
    "PRIMARY KEY(operation,sequence)) STRICT, WITHOUT ROWID";
constexpr std::int64_t kQafw = ('Q' << 24) | ('A' << 16) | ('F' << 8) | 'W';

// A scratch target with the paths of its forward store.
class ForwardTarget {
 public:
  std::string database() const { return dir.at(std::string(kControl) + "/forward/records.sqlite3"); }
  std::string forward(std::string_view name = "") const {
    return dir.at(std::string(kControl) + "/forward" + (name.empty() ? "" : "/" + std::string(name)));
  }
  // The recheck's refusal once the control directory was renamed to
  // "moved" and another directory made at its name.
  std::string control_swapped_message() const {
    const std::string root = resolve_target_directory(dir.path(), kControl).value().canonical_path;
    const std::string control = root + "/" + kControl;
    return kForwardMessage + "; " + control + " is now another directory, not the directory this command locked; move " +
           control + " away and " + root + "/moved back to " + control;
  }
  Result<ForwardStore> open(std::string_view control = kControl) const {
    auto target = resolve_target_directory(dir.path(), kControl);
    EXPECT_TRUE(target.has_value());
    return open_forward_store(*target, control);
  }
  // Creates the store and closes it again.
  void create() const {
    auto store = open();
    ASSERT_TRUE(store.has_value()) << store.error().display();
  }
  std::string owner_pair() const {
    const Identity root = dir.identity();
    return "[" + std::to_string(root.device) + "," + std::to_string(root.inode) + "]";
  }
  // Every file under "forward" with its bytes, to prove a refusal changed nothing.
  std::map<std::string, std::string> forward_files() const {
    std::map<std::string, std::string> files;
    if (!dir.exists(std::string(kControl) + "/forward")) return files;
    for (const auto& entry : std::filesystem::directory_iterator(forward())) {
      std::ostringstream bytes;
      if (!entry.is_symlink() && entry.is_regular_file())
        bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
      files[entry.path().filename()] = sha256_prefixed_hex(bytes.str());
    }
    return files;
  }

  Scratch dir;
};

class ForwardStoreTest : public ::testing::Test, public ForwardTarget {};

TEST_F(ForwardStoreTest, CreatesAnEmptyStoreAndReopensItUnchanged) {
  create();
  test::StoredDatabase stored = test::read_stored_database(database());
  EXPECT_EQ(stored.application_id, kQafw);
  EXPECT_EQ(stored.user_version, 1);
  EXPECT_EQ(stored.schema, (std::vector<std::string>{kChangesText, kOneActiveText, kOperationsV1Text, kOwnerText}));
  EXPECT_EQ(test::query_stored(database(), "SELECT identity FROM owner"), std::vector<std::string>{owner_pair()});
  EXPECT_EQ(test::query_stored(database(), "SELECT typeof(identity) FROM owner"), std::vector<std::string>{"blob"});
  EXPECT_EQ(dir.mode(kControl), 0700u);
  EXPECT_EQ(dir.mode(std::string(kControl) + "/forward/records.lock"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(forward("records.lock")), 0u);
  EXPECT_FALSE(dir.exists(std::string(kControl) + "/forward/records.sqlite3-journal"));

  const auto before = forward_files();
  create();
  EXPECT_EQ(forward_files(), before);
}

TEST_F(ForwardStoreTest, MigrationMovesOperationsToVersionTwo) {
  {
    auto store = open();
    ASSERT_TRUE(store.has_value()) << store.error().display();
    sqlite3* db = store->connection();
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO operations VALUES ('op-1','d',x'00',x'7b7d',NULL,'completed',NULL,x'00')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto migrated = finish_transaction(store->database(), migrate_forward_operations_table(db));
    ASSERT_TRUE(migrated.has_value()) << migrated.error().display();
  }
  test::StoredDatabase stored = test::read_stored_database(database());
  EXPECT_EQ(stored.user_version, 2);
  EXPECT_EQ(stored.schema, (std::vector<std::string>{kChangesText, kOneActiveText, kOperationsV2Text, kOwnerText}));
  EXPECT_EQ(test::query_stored(database(), "SELECT id || ':' || phase FROM operations"),
            std::vector<std::string>{"op-1:completed"});

  // A version-2 store opens as it is, and takes the new phase.
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().display();
  EXPECT_EQ(sqlite3_exec(store->connection(),
                         "INSERT INTO operations VALUES ('op-2','d',x'00',x'00',NULL,'prepared',1,NULL)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
}

TEST_F(ForwardStoreTest, FinishTransactionCommitsOrRollsBack) {
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().display();
  sqlite3* db = store->connection();
  auto insert = [&](const char* id) {
    std::string sql = std::string("INSERT INTO changes VALUES ('") + id + "',1,x'00',NULL)";
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  };

  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(insert("kept"), SQLITE_OK);
  EXPECT_TRUE(finish_transaction(store->database(), Result<int>(7)).has_value());

  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(insert("dropped"), SQLITE_OK);
  Result<void> body = fail(ErrorCode::stale, "the body failed");
  EXPECT_TRUE(test::failed_with(finish_transaction(store->database(), body), ErrorCode::stale, "the body failed"));

  // Nothing is left open: the journal is gone and a new transaction starts.
  EXPECT_FALSE(dir.exists(std::string(kControl) + "/forward/records.sqlite3-journal"));
  EXPECT_EQ(sqlite3_get_autocommit(db), 1);
  store = fail(ErrorCode::stale, "closed");
  EXPECT_EQ(test::query_stored(database(), "SELECT operation FROM changes"), std::vector<std::string>{"kept"});
}

// Every store the opener does not recognise is refused and left as it was;
// the refusal names the store, what is wrong with it and what moves it out
// of the way. Only what proves the store damaged (proves_damage) leads to
// moving it: a journal SQLite cannot play back fails as an I/O error, which
// proves nothing, so that refusal says the command can be run again.
TEST_F(ForwardStoreTest, RefusesForeignStoresAndFiles) {
  const std::string foreign = "its header and tables are not those of a forward store";
  const std::string unfit = " is not a regular file with a single link of at most 268435456 bytes";
  struct Case {
    const char* name;
    std::function<void(ForwardTarget&)> arrange;
    std::string cause;
    std::string message = kForwardMessage;
    bool proven = true;
  };
  const auto sql = [](std::string statement) {
    return [statement](ForwardTarget& t) {
      t.create();
      test::write_stored(t.database(), statement);
    };
  };
  const auto file = [](std::string name, std::string content) {
    return [name, content](ForwardTarget& t) {
      t.create();
      t.dir.write(std::string(kControl) + "/forward/" + name, content);
    };
  };
  const std::vector<Case> cases = {
      {"extra table", sql("CREATE TABLE notes (x)"), foreign},
      {"extra index", sql("CREATE INDEX extra ON changes(payload)"), foreign},
      {"other application id", sql("PRAGMA application_id=1"), foreign},
      {"user_version 3", sql("PRAGMA user_version=3"), foreign},
      {"owner of another directory", sql("UPDATE owner SET identity=CAST('[1,2]' AS BLOB)"),
       "it was made for another directory than this target"},
      {"owner row missing", sql("DELETE FROM owner"), "the owner row is missing (SQLite code 101)"},
      {"tables without a header",
       [](ForwardTarget& t) {
         t.dir.mkdir(std::string(kControl) + "/forward");
         test::write_stored(t.database(), "CREATE TABLE t (x)");
       },
       foreign},
      {"not a database", file("records.sqlite3", std::string(4096, 'x')),
       "file is not a database (SQLite code 26)"},
      {"WAL file", file("records.sqlite3-wal", ""), "records.sqlite3-wal is not one of the store's files"},
      {"foreign file", file("notes", "x"), "notes is not one of the store's files"},
      {"subdirectory",
       [](ForwardTarget& t) {
         t.create();
         t.dir.mkdir(std::string(kControl) + "/forward/sub");
       },
       "sub is not one of the store's files"},
      {"journal with a bad header", file("records.sqlite3-journal", "garbage!"), "disk I/O error (SQLite code 10)",
       kForwardMessage, false},
      {"hard-linked database",
       [](ForwardTarget& t) {
         t.create();
         ASSERT_EQ(::link(t.database().c_str(), t.dir.at("copy").c_str()), 0);
       },
       "records.sqlite3" + unfit},
      {"lock file of one byte", file("records.lock", "x"),
       "records.lock is not an empty regular file with a single link", std::string(kRecordsInconsistentMessage)},
      {"lock file as a directory",
       [](ForwardTarget& t) {
         t.create();
         ASSERT_EQ(::unlink(t.forward("records.lock").c_str()), 0);
         t.dir.mkdir(std::string(kControl) + "/forward/records.lock");
       },
       "records.lock" + unfit},
      {"lock file as a link",
       [](ForwardTarget& t) {
         t.create();
         ASSERT_EQ(::unlink(t.forward("records.lock").c_str()), 0);
         t.dir.write("elsewhere", "");
         ASSERT_EQ(::symlink(t.dir.at("elsewhere").c_str(), t.forward("records.lock").c_str()), 0);
       },
       "records.lock" + unfit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardTarget fresh;
    c.arrange(fresh);
    auto before = fresh.forward_files();
    const std::string note =
        c.proven ? "; the forward store " + fresh.forward() + " cannot be opened: " + c.cause +
                       "; recover-operation --target " + fresh.dir.path() +
                       " --json moves it aside, keeping it in the backup archive, and forward changes then go on "
                       "with a new store"
                 : "; the forward store " + fresh.forward() + " could not be opened: " + c.cause +
                       "; nothing was changed, and the command can be run again";
    auto opened = fresh.open();
    EXPECT_TRUE(test::failed_with(opened, ErrorCode::recovery_required, c.message + note));
    if (!opened) {
      EXPECT_EQ(proves_damage(opened.error()), c.proven);
    }
    // A writer may leave the empty "records.lock" it created; nothing else changes.
    before.try_emplace("records.lock", sha256_prefixed_hex(""));
    EXPECT_EQ(fresh.forward_files(), before);
  }
}

TEST_F(ForwardStoreTest, RefusesAControlNameThatIsNotTheTargets) {
  for (const char* name : {"other", ".tolo-setup-system/forward", "a:b", "a\\b", "..", ""}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(test::failed_with(open(name), ErrorCode::recovery_required, kForwardMessage));
    EXPECT_FALSE(dir.exists(kControl));
  }
}

TEST_F(ForwardStoreTest, LocksAreNeverWaitedFor) {
  create();
  const std::string target_lock = dir.at(std::string(kControl) + "/target.lock");
  {
    auto first = open();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(test::failed_with(open(), ErrorCode::lock_unavailable, "this process already holds " + target_lock));
  }
  {
    test::LockHolder other(target_lock, LOCK_EX);
    ASSERT_TRUE(other.holding());
    EXPECT_TRUE(test::failed_with(open(), ErrorCode::lock_unavailable, "another process holds " + target_lock));
  }
  {
    test::LockHolder other(forward("records.lock"), LOCK_SH);
    ASSERT_TRUE(other.holding());
    EXPECT_TRUE(test::failed_with(open(), ErrorCode::lock_unavailable, std::string(kRecordsLockBusyMessage)));
  }
  // Every refusal released what it had taken.
  EXPECT_TRUE(open().has_value());
}

// Planning reads the store without creating anything, taking the target
// lock or waiting for a writer.
TEST_F(ForwardStoreTest, OpensToReadWithoutCreatingAnything) {
  const auto read = [&] {
    auto target = resolve_target_directory(dir.path(), kControl);
    EXPECT_TRUE(target.has_value());
    return open_forward_records_to_read(*target);
  };
  auto nothing = read();
  ASSERT_TRUE(nothing.has_value()) << nothing.error().display();
  EXPECT_FALSE(nothing->has_value());
  EXPECT_FALSE(dir.exists(kControl));
  dir.mkdir(kControl);
  EXPECT_FALSE(read()->has_value());
  EXPECT_FALSE(dir.exists(std::string(kControl) + "/forward"));

  create();
  const auto before = forward_files();
  {
    auto opened = read();
    ASSERT_TRUE(opened.has_value() && opened->has_value()) << (opened ? "" : opened.error().display());
    sqlite3* db = (*opened)->connection();
    EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM operations", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(db, "DELETE FROM owner", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_EQ(forward_files(), before);
  {
    test::LockHolder writer(forward("records.lock"), LOCK_EX);
    ASSERT_TRUE(writer.holding());
    EXPECT_TRUE(test::failed_with(read(), ErrorCode::lock_unavailable, std::string(kRecordsLockBusyMessage)));
  }
  // A cleanup that deleted the empty lock file stops no reader, and the
  // reader does not put it back.
  std::filesystem::remove(forward("records.lock"));
  {
    auto unlocked = read();
    ASSERT_TRUE(unlocked.has_value() && unlocked->has_value()) << (unlocked ? "" : unlocked.error().display());
    EXPECT_EQ(sqlite3_exec((*unlocked)->connection(), "SELECT count(*) FROM operations", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_FALSE(dir.exists(std::string(kControl) + "/forward/records.lock"));
  test::write_stored(database(), "UPDATE owner SET identity=CAST('[1,2]' AS BLOB)");
  auto foreign = read();
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().rendered(), kForwardMessage + "; the forward store " + forward() +
                                         " cannot be opened: it was made for another directory than this target; "
                                         "recover-operation --target " + dir.path() +
                                         " --json moves it aside, keeping it in the backup archive, and forward "
                                         "changes then go on with a new store");
}

TEST_F(ForwardStoreTest, RecheckFindsReplacedDirectoriesAndFiles) {
  auto store = open();
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(recheck_held_directory(*store).has_value());
  EXPECT_TRUE(begin_records_session(store->database().lock()).has_value());

  // A copy of the database put in its place is another file.
  std::filesystem::copy_file(database(), dir.at("copy"));
  std::filesystem::rename(dir.at("copy"), database());
  EXPECT_TRUE(test::failed_with(begin_records_session(store->database().lock()), ErrorCode::recovery_required,
                                std::string(kRecordsInconsistentMessage)));
  EXPECT_NE(sqlite3_exec(store->connection(), "SELECT count(*) FROM changes", nullptr, nullptr, nullptr), SQLITE_OK);

  // A control directory moved away and replaced by a new one: named, with
  // the way back.
  std::filesystem::rename(dir.at(kControl), dir.at("moved"));
  dir.mkdir(kControl);
  EXPECT_TRUE(test::failed_with(recheck_held_directory(*store), ErrorCode::recovery_required,
                                control_swapped_message()));
}

// While the store is open its root and control directory are held: a
// control directory moved away with a decoy put at its name is not what
// the written-fields record is read from, though the recheck by path still
// refuses the run. Closed, the path is resolved again.
TEST_F(ForwardStoreTest, ControlFilesAreReadFromTheDirectoriesItHolds) {
  const std::string record = std::string(kControl) + "/written-fields.json";
  dir.write(record, "held");
  const std::string root = resolve_target_directory(dir.path(), kControl).value().canonical_path;
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().display();
  std::filesystem::rename(dir.at(kControl), dir.at("moved"));
  dir.write(record, "decoy");

  auto read = read_file_stably(root, record);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->content, "held");
  EXPECT_TRUE(test::failed_with(recheck_held_directory(*store), ErrorCode::recovery_required,
                                control_swapped_message()));
  close_forward_store(std::move(*store));
  EXPECT_EQ(read_file_stably(root, record).value().content, "decoy");
}

// The records layer names a failed session look in its message and keeps it
// as the cause, its errno with it: the forward engine says the way past it,
// as for any failed call, naming the call once, and leaves a look that found
// something changed as it is.
TEST(RefusalCauseTest, AFailedSessionLookSaysTheWayPastIt) {
  Scratch dir;
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string looked = std::string(kRecordsInconsistentMessage) + "; " + dir.at("records.sqlite3");
  const auto named = [&](int err, forward::ForwardCommand command) {
    ProviderError error = records_call_error(held, "records.sqlite3", errno_code(err));
    if (error.cause) {
      EXPECT_EQ(error.cause->kind, NamedCause::Kind::failed_call);
      EXPECT_EQ(std::make_pair(error.cause->path, error.cause->err), std::make_pair(dir.at("records.sqlite3"), err));
    }
    return forward::name_refusal_cause(to_protocol_error(std::move(error)), command).rendered();
  };
  const struct {
    int err;
    forward::ForwardCommand command;
    std::string message;
  } rows[] = {
      {EIO, forward::ForwardCommand::apply,
       looked + ": Input/output error; applying the same plan again finishes the operation"},
      {EACCES, forward::ForwardCommand::apply,
       looked + ": Permission denied; once that is put right, applying the same plan again finishes the operation"},
      {EIO, forward::ForwardCommand::prepare, looked + ": Input/output error; the command can be run again"},
      {EIO, forward::ForwardCommand::cancel, looked + ": Input/output error; the command can be run again"},
      {EIO, forward::ForwardCommand::plan,
       looked + ": Input/output error; no effect was made, and the command can be run again"},
      {ENOENT, forward::ForwardCommand::apply, std::string(kRecordsInconsistentMessage)},
  };
  for (const auto& row : rows) EXPECT_EQ(named(row.err, row.command), row.message) << row.err;
  ::close(held);
}

}  // namespace
}  // namespace tolo
