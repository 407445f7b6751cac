#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "forward/preparation/preparation.hpp"
#include "forward/readers/operation_row.hpp"
#include "forward/readers/recorded_changes.hpp"
#include "forward/staging/convergence.hpp"
#include "forward/staging/retirement.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "forward/support/engine_fixture.hpp"
#include "platform/json/writer.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/fs/stable_read.hpp"
#include "support/records_fixture.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"

namespace tolo::forward {
namespace {

using test::EngineTarget;
using test::kControl;
using test::kForwardMessage;

using test::forward_error;

const std::string kJournal =
    R"({"backup_ref":null,"operation":"install","operation_id":"op-1","phase":"prepared","plan_digest":"sha256:)" +
    std::string(64, 'a') + R"(","schema_version":1,"target_precondition_digest":"sha256:)" + std::string(64, 'b') +
    R"("})";

struct PreparedTarget : EngineTarget {
  // An operation writing a new file and removing an existing one, admitted
  // as prepared.
  void admit_prepared() {
    dir.write("prompts/old.md", "old\n");
    admit(request(), {change("prompts/new/x.md", "x\n"), change("prompts/old.md", std::nullopt)});
  }
  std::string stage() { return rows("SELECT stage FROM operations WHERE id='op-1'").at(0); }
  std::string transaction_pair() {
    const Identity id = dir.identity(control("transaction"));
    return "[" + std::to_string(id.device) + "," + std::to_string(id.inode) + "]";
  }
};

class Staging : public ::testing::Test, public PreparedTarget {};

TEST_F(Staging, PreparationStagesOnceAndAnswersTheSameAgain) {
  admit_prepared();
  const auto answer = prepare_forward_configuration(store(), request());
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(json::to_compact(*answer),
            R"({"state":"prepared","operation_id":"op-1","operation":"install","plan_digest":"sha256:)" +
                std::string(64, 'a') + R"(","expected_target_digest":"sha256:)" + std::string(64, 'b') +
                R"(","configuration_changed":false})");
  EXPECT_EQ(stage(), transaction_pair());
  EXPECT_EQ(dir.read(control("journal.json")), kJournal);
  EXPECT_EQ(dir.mode(control("journal.json")), 0600u);
  const Identity journal = dir.identity(control("journal.json"));

  // Nothing of the target changed, and a second run changes nothing.
  EXPECT_FALSE(dir.exists("prompts/new"));
  EXPECT_EQ(dir.read("prompts/old.md"), "old\n");
  EXPECT_EQ(json::to_compact(*prepare_forward_configuration(store(), request())), json::to_compact(*answer));
  EXPECT_EQ(stage(), transaction_pair());
  EXPECT_EQ(dir.identity(control("journal.json")), journal);
  EXPECT_EQ(rows("SELECT phase FROM operations"), std::vector<std::string>{"prepared"});
}

TEST_F(Staging, OnlyAStagedPreparedOperationAdvancesToApplying) {
  admit_prepared();
  ASSERT_TRUE(advance_prepared_to_applying(store(), request()).has_value());
  EXPECT_EQ(rows("SELECT phase FROM operations"), std::vector<std::string>{"applying"});
  EXPECT_EQ(stage(), transaction_pair());
  EXPECT_TRUE(forward_error(advance_prepared_to_applying(store(), request())));
  EXPECT_TRUE(forward_error(prepare_forward_configuration(store(), request())));
}

// With its journal and transaction directory removed by hand, or an empty
// directory put in the latter's place, a prepared operation is staged anew
// by the same preparation: nothing of the target has changed, and nothing
// the recorded directory held can matter any more.
TEST_F(Staging, AStageRemovedWithItsJournalIsStagedAnew) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "an empty directory in its place" : "removed");
    PreparedTarget t;
    t.admit_prepared();
    ASSERT_TRUE(prepare_forward_configuration(t.store(), t.request()).has_value());
    ::unlink(t.dir.at(t.control("journal.json")).c_str());
    if (replaced) {
      t.dir.mkdir(t.control("other"));
      ::rmdir(t.dir.at(t.control("transaction")).c_str());
      ::rename(t.dir.at(t.control("other")).c_str(), t.dir.at(t.control("transaction")).c_str());
    } else {
      ::rmdir(t.dir.at(t.control("transaction")).c_str());
    }
    const auto answer = prepare_forward_configuration(t.store(), t.request());
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(t.stage(), t.transaction_pair());
    EXPECT_EQ(t.dir.read(t.control("journal.json")), kJournal);
    EXPECT_FALSE(t.dir.exists("prompts/new"));
    EXPECT_EQ(t.dir.read("prompts/old.md"), "old\n");
    ASSERT_TRUE(advance_prepared_to_applying(t.store(), t.request()).has_value());
    EXPECT_EQ(t.rows("SELECT phase FROM operations"), std::vector<std::string>{"applying"});
  }
}

// Every case leaves the operation prepared and its rows as they were.
TEST_F(Staging, PreparationRefusesWhatTheRecordsDoNotExplain) {
  struct Case {
    const char* name;
    std::function<void(PreparedTarget&)> arrange;
    bool staged_first = false;
  };
  const std::vector<Case> cases = {
      {"a file in transaction before the stage", [](PreparedTarget& t) { t.dir.write(t.control("transaction/stray"), ""); }},
      {"another operation's journal",
       [](PreparedTarget& t) {
         std::string other = kJournal;
         other.replace(other.find("op-1"), 4, "op-2");
         t.dir.write(t.control("journal.json"), other, 0600);
       }},
      {"an entry replaced by a new file of the same bytes",
       [](PreparedTarget& t) {
         t.dir.write("prompts/copy.md", "old\n");
         ::rename(t.dir.at("prompts/copy.md").c_str(), t.dir.at("prompts/old.md").c_str());
       }},
      {"an entry given another mode", [](PreparedTarget& t) { ::chmod(t.dir.at("prompts/old.md").c_str(), 0600); }},
      {"a file in transaction after staging", [](PreparedTarget& t) { t.dir.write(t.control("transaction/stray"), ""); },
       true},
      {"transaction removed after staging, its journal kept",
       [](PreparedTarget& t) { ::rmdir(t.dir.at(t.control("transaction")).c_str()); }, true},
      {"journal removed after staging, a file put in a transaction made anew",
       [](PreparedTarget& t) {
         ::unlink(t.dir.at(t.control("journal.json")).c_str());
         ::rmdir(t.dir.at(t.control("transaction")).c_str());
         t.dir.write(t.control("transaction/stray"), "");
       },
       true},
      {"transaction replaced after staging",
       [](PreparedTarget& t) {
         t.dir.mkdir(t.control("other"));
         ::rmdir(t.dir.at(t.control("transaction")).c_str());
         ::rename(t.dir.at(t.control("other")).c_str(), t.dir.at(t.control("transaction")).c_str());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedTarget t;
    t.admit_prepared();
    if (c.staged_first) {
      ASSERT_TRUE(prepare_forward_configuration(t.store(), t.request()).has_value());
    }
    const auto stage = t.stage();
    c.arrange(t);
    EXPECT_TRUE(forward_error(prepare_forward_configuration(t.store(), t.request())));
    EXPECT_EQ(t.stage(), stage);
    EXPECT_EQ(t.rows("SELECT phase FROM operations"), std::vector<std::string>{"prepared"});
    EXPECT_EQ(t.rows("SELECT count(*) FROM changes").at(0), "2");
  }
}

class Convergence : public ::testing::Test {
 protected:
  void SetUp() override {
    root = test::open_directory(target.path());
    target.mkdir("transaction");
    transaction = test::open_directory(target.at("transaction"));
  }
  Observation observe(std::string_view path) {
    auto observed = observe_entry_stably(root.get(), path);
    EXPECT_TRUE(observed.has_value());
    return *observed;
  }
  Result<void> converge(std::string_view path, const Observation& before, const DesiredFile* image,
                        std::string_view staging = "0") {
    return converge_entry(root.get(), transaction.get(), staging, EntryChange{path, before, image});
  }

  test::Scratch target;
  UniqueFd root;
  UniqueFd transaction;
  const DesiredFile image = *make_desired_file("0123456789 and the rest", 0640);
};

TEST_F(Convergence, WritesThroughTheStagingFileAndRepeatsAsDone) {
  const Observation before = observe("a/b/c.md");
  EXPECT_TRUE(before.parents.empty());
  ASSERT_TRUE(converge("a/b/c.md", before, &image).has_value());
  EXPECT_EQ(target.read("a/b/c.md"), image.content());
  EXPECT_EQ(target.mode("a/b/c.md"), 0640u);
  EXPECT_FALSE(target.exists("transaction/0"));
  // The directories made on the way are accepted when the run repeats, and
  // nothing is written again.
  const Identity written = target.identity("a/b/c.md");
  ASSERT_TRUE(converge("a/b/c.md", before, &image).has_value());
  EXPECT_EQ(target.identity("a/b/c.md"), written);
}

TEST_F(Convergence, ReusesOnlyAStagingFileThatBeginsTheImage) {
  const Observation before = observe("c.md");
  target.write("transaction/0", image.content().substr(0, 10), 0600);
  ASSERT_TRUE(converge("c.md", before, &image).has_value());
  EXPECT_EQ(target.read("c.md"), image.content());

  const Observation again = observe("d.md");
  target.write("transaction/1", "not the image", 0600);
  EXPECT_TRUE(forward_error(converge("d.md", again, &image, "1")));
  EXPECT_FALSE(target.exists("d.md"));

  target.write("elsewhere", image.content().substr(0, 4), 0600);
  ASSERT_EQ(::link(target.at("elsewhere").c_str(), target.at("transaction/2").c_str()), 0);
  EXPECT_TRUE(forward_error(converge("d.md", again, &image, "2")));
  target.symlink("../elsewhere", "transaction/3");
  EXPECT_TRUE(forward_error(converge("d.md", again, &image, "3")));
  EXPECT_EQ(target.read("elsewhere"), image.content().substr(0, 4));
}

TEST_F(Convergence, AcceptsOnlyTheBeforeStateOrTheImage) {
  // Already holding the image: nothing is written.
  target.write("same.md", image.content(), 0640);
  const Identity same = target.identity("same.md");
  ASSERT_TRUE(converge("same.md", observe("same.md"), &image).has_value());
  EXPECT_EQ(target.identity("same.md"), same);
  // The image's bytes with another mode are replaced like any other change.
  target.write("mode.md", image.content(), 0644);
  ASSERT_TRUE(converge("mode.md", observe("mode.md"), &image).has_value());
  EXPECT_EQ(target.mode("mode.md"), 0640u);
  // A removal of what is already gone touches nothing.
  ASSERT_TRUE(converge("gone/x.md", observe("gone/x.md"), nullptr).has_value());
  EXPECT_FALSE(target.exists("gone"));
  // An entry neither before nor after is refused.
  target.write("edited.md", "one");
  const Observation before = observe("edited.md");
  target.write("edited.md", "two");
  EXPECT_TRUE(forward_error(converge("edited.md", before, &image)));
  EXPECT_EQ(target.read("edited.md"), "two");
  EXPECT_TRUE(forward_error(converge("edited.md", before, nullptr)));
}

TEST_F(Convergence, RecordedParentsMustStillStand) {
  target.mkdir("a");
  Observation recorded = observe("a/x.md");
  target.mkdir("a/b");
  const Observation deeper = observe("a/b/x.md");
  EXPECT_TRUE(check_recorded_parents(recorded, deeper.parents).has_value());
  // Replaced by a new directory (made first, so that it cannot reuse the
  // old one's inode).
  target.mkdir("new-a");
  ::rmdir(target.at("a/b").c_str());
  ::rmdir(target.at("a").c_str());
  ::rename(target.at("new-a").c_str(), target.at("a").c_str());
  EXPECT_TRUE(forward_error(check_recorded_parents(recorded, observe("a/x.md").parents)));
  EXPECT_TRUE(forward_error(converge("a/x.md", recorded, &image)));
}

// An applying operation over what convergence meets: a file removed, a new
// file in new directories, a file rewritten with another mode, and a file
// that already holds its image.
class BatchConvergence : public ::testing::Test, public EngineTarget {
 protected:
  void SetUp() override {
    dir.write("prompts/gone.md", "gone\n");
    dir.write("prompts/old.md", "old\n");
    dir.write("prompts/same.md", "same\n", 0644);
    admitted = {change("prompts/gone.md", std::nullopt), change("prompts/new/deep/x.md", "x\n", 0600),
                change("prompts/old.md", "new\n", 0640), change("prompts/same.md", "same\n")};
    admit(request(), admitted, "applying");
  }
  UniqueFd stage() {
    auto row = load_operation_row(store().database(), request());
    EXPECT_TRUE(row.has_value() && row->has_value());
    auto transaction = stage_forward_transaction(store(), **row);
    EXPECT_TRUE(transaction.has_value());
    return std::move(*transaction);
  }
  // With `images`, the images are taken from there instead of the store.
  Result<void> converge(const ForwardChanges* images = nullptr) {
    const UniqueFd transaction = stage();
    const Identity staged = TOLO_TRY(stat_open_descriptor(transaction.get()));
    const std::vector<RecordedChange> changes = TOLO_TRY(load_recorded_metadata(store().database(), "op-1"));
    return converge_recorded_entries(store(), "op-1", transaction.get(), staged, changes, images);
  }
  ForwardChanges admitted;
  // Every entry as the operation found it (directories made on the way to a
  // new one may stand).
  void expect_untouched() {
    EXPECT_EQ(dir.read("prompts/gone.md"), "gone\n");
    EXPECT_EQ(dir.read("prompts/old.md"), "old\n");
    EXPECT_FALSE(dir.exists("prompts/new/deep/x.md"));
  }
};

TEST_F(BatchConvergence, ConvergesEveryChangeAndRepeatsAsDone) {
  const Identity same = dir.identity("prompts/same.md");
  const auto converged = converge();
  ASSERT_TRUE(converged.has_value()) << converged.error().display();
  EXPECT_FALSE(dir.exists("prompts/gone.md"));
  EXPECT_EQ(dir.read("prompts/new/deep/x.md"), "x\n");
  EXPECT_EQ(dir.mode("prompts/new/deep/x.md"), 0600u);
  EXPECT_EQ(dir.read("prompts/old.md"), "new\n");
  EXPECT_EQ(dir.mode("prompts/old.md"), 0640u);
  EXPECT_EQ(dir.identity("prompts/same.md"), same);
  EXPECT_TRUE(std::filesystem::is_empty(dir.at(control("transaction"))));

  const Identity written = dir.identity("prompts/old.md");
  ASSERT_TRUE(converge().has_value());
  EXPECT_EQ(dir.identity("prompts/old.md"), written);
}

// Nothing is renamed or removed until every entry is proved and every image
// staged; what an interrupted run staged is taken over by the next.
TEST_F(BatchConvergence, ExposesNothingBeforeEveryImageIsStaged) {
  ASSERT_TRUE(stage());
  dir.write(control("transaction/2"), "not the image", 0600);
  EXPECT_TRUE(forward_error(converge()));
  expect_untouched();
  EXPECT_EQ(dir.read(control("transaction/1")), "x\n");  // staged before the refusal

  ASSERT_EQ(::unlink(dir.at(control("transaction/2")).c_str()), 0);
  dir.write(control("transaction/2"), "ne", 0600);  // a beginning of the image
  ASSERT_TRUE(converge().has_value());
  EXPECT_EQ(dir.read("prompts/old.md"), "new\n");
  EXPECT_EQ(dir.read("prompts/new/deep/x.md"), "x\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.at(control("transaction"))));
}

// The images a run has just recorded serve as they are, but only when they
// are the images its rows record.
TEST_F(BatchConvergence, TakesTheImagesJustRecordedOnlyAsRecorded) {
  for (const auto& [name, edit] : std::vector<std::pair<const char*, std::function<void(ForwardChanges&)>>>{
           {"other bytes", [](ForwardChanges& c) { c[2].after = *make_desired_file("newer\n", 0640); }},
           {"another mode", [](ForwardChanges& c) { c[2].after = *make_desired_file("new\n", 0600); }},
           {"another path", [](ForwardChanges& c) { c[2].path = "prompts/other.md"; }},
           {"cut short before a rewritten file", [](ForwardChanges& c) { c.resize(2); }},
       }) {
    SCOPED_TRACE(name);
    ForwardChanges images = admitted;
    edit(images);
    EXPECT_TRUE(forward_error(converge(&images)));
    expect_untouched();
  }
  ASSERT_TRUE(converge(&admitted).has_value());
  EXPECT_EQ(dir.read("prompts/old.md"), "new\n");
  EXPECT_EQ(dir.read("prompts/new/deep/x.md"), "x\n");
  EXPECT_FALSE(dir.exists("prompts/gone.md"));
}

TEST_F(BatchConvergence, RefusesAnEntryChangedSinceStagingBeforeChangingAny) {
  ASSERT_TRUE(stage());
  dir.write("prompts/same.md", "edited\n");
  EXPECT_TRUE(forward_error(converge()));
  expect_untouched();
  EXPECT_TRUE(std::filesystem::is_empty(dir.at(control("transaction"))));
}

// Its journal and transaction directory removed by hand after some of its
// entries converged, a staged operation is staged anew and converged from
// its entries as they stand, each holding its before-state or its image,
// whole; an entry holding neither stops it before anything is made,
// published or changed.
TEST_F(BatchConvergence, AStageLostAfterSomeEntriesConvergedGoesOnFromThem) {
  ASSERT_TRUE(stage());
  const std::string recorded_stage = rows("SELECT hex(stage) FROM operations").at(0);
  ASSERT_EQ(::unlink(dir.at("prompts/gone.md").c_str()), 0);
  dir.write("prompts/old.md", "the user's\n", 0640);
  ASSERT_EQ(::unlink(dir.at(control("journal.json")).c_str()), 0);
  std::filesystem::remove_all(dir.at(control("transaction")));

  auto row = load_operation_row(store().database(), request());
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_TRUE(forward_error(stage_forward_transaction(store(), **row)));
  EXPECT_FALSE(dir.exists(control("transaction")));
  EXPECT_FALSE(dir.exists(control("journal.json")));
  EXPECT_EQ(rows("SELECT hex(stage) FROM operations").at(0), recorded_stage);
  EXPECT_EQ(dir.read("prompts/old.md"), "the user's\n");

  dir.write("prompts/old.md", "new\n", 0640);
  const auto converged = converge();
  ASSERT_TRUE(converged.has_value()) << converged.error().display();
  EXPECT_FALSE(dir.exists("prompts/gone.md"));
  EXPECT_EQ(dir.read("prompts/new/deep/x.md"), "x\n");
  EXPECT_EQ(dir.read("prompts/old.md"), "new\n");
  EXPECT_EQ(dir.read("prompts/same.md"), "same\n");
  EXPECT_TRUE(dir.exists(control("journal.json")));
  // The stage is recorded anew as the directory made for it; a new
  // directory may be given the inode number the removed one had.
  struct stat made {};
  ASSERT_EQ(::stat(dir.at(control("transaction")).c_str(), &made), 0);
  EXPECT_EQ(rows("SELECT CAST(stage AS TEXT) FROM operations").at(0),
            fmt::format("[{},{}]", static_cast<unsigned long long>(made.st_dev),
                        static_cast<unsigned long long>(made.st_ino)));
}

class Retirement : public Staging {
 protected:
  Result<void> retire(const ForwardRequest& r) {
    auto row = load_operation_row(store().database(), r);
    EXPECT_TRUE(row.has_value() && row->has_value());
    return retire_transaction_directory(store(), **row);
  }
};

TEST_F(Retirement, RemovesOnlyTheOperationsOwnStaging) {
  admit_prepared();
  ASSERT_TRUE(prepare_forward_configuration(store(), request()).has_value());
  // Another operation's journal is left alone, and so is this one's while
  // the operation is active.
  exec("UPDATE operations SET phase='completed',active=NULL,outcome=x'7b7d' WHERE id='op-1'");
  const std::string ours = dir.read(control("journal.json"));
  std::string other = ours;
  other.replace(other.find("op-1"), 4, "op-2");
  dir.write(control("journal.json"), other, 0600);
  ASSERT_TRUE(retire(request()).has_value());
  EXPECT_TRUE(dir.exists(control("transaction")));

  // With its own journal both go; retiring again finds nothing to do.
  dir.write(control("journal.json"), ours, 0600);
  ASSERT_TRUE(retire(request()).has_value());
  EXPECT_FALSE(dir.exists(control("transaction")));
  EXPECT_FALSE(dir.exists(control("journal.json")));
  ASSERT_TRUE(retire(request()).has_value());

  // A matching journal goes even when the directory is already gone.
  dir.write(control("journal.json"), ours, 0600);
  ASSERT_TRUE(retire(request()).has_value());
  EXPECT_FALSE(dir.exists(control("journal.json")));
}

TEST_F(Retirement, LeavesTheActiveOperationsDirectory) {
  admit_prepared();
  ASSERT_TRUE(prepare_forward_configuration(store(), request()).has_value());
  ::unlink(dir.at(control("journal.json")).c_str());
  // An earlier operation, completed, whose recorded stage is the directory
  // that now stages the active one.
  const std::string admission = *admission_to_json(admission_of(request("op-0")));
  exec("INSERT INTO operations VALUES ('op-0','" + request().plan_digest + "',CAST('" + admission +
       "' AS BLOB),x'7b7d',CAST('" + stage() + "' AS BLOB),'completed',NULL,x'7b7d')");
  ASSERT_TRUE(retire(request("op-0")).has_value());
  EXPECT_TRUE(dir.exists(control("transaction")));
  exec("UPDATE operations SET phase='completed',active=NULL,outcome=x'7b7d' WHERE id='op-1'");
  ASSERT_TRUE(retire(request("op-0")).has_value());
  EXPECT_FALSE(dir.exists(control("transaction")));
}

}  // namespace
}  // namespace tolo::forward
