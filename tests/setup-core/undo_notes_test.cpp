/*
 * Checks the notes an apply leaves so that its change can be undone, and the steps that act on
 * them. The notes live in the journal and in a backup slot's record; they tell which paths were
 * created, which were overwritten, what stood there before and which keys were written. Both are
 * read from disk, possibly from an earlier build, so the tests feed older forms and malformed ones
 * as well as current ones. The undo steps then run on real files, with links and unrelated files
 * placed where a careless removal would reach them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "backups/slot_record.hpp"
#include "model/harness_descriptor.hpp"
#include "setup-core/src/apply/change_footprint.hpp"
#include "setup-core/src/apply/exact_restore.hpp"
#include "setup-core/src/apply/lock_holder.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "storage/fs/target.hpp"
#include "storage/tree/tree_digest.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

namespace fs = std::filesystem;

// A scratch target per test; nothing here reaches the real home directory.
class UndoNotesTest : public ::testing::Test {
 protected:
  UndoNotesTest() {
    // mkdtemp writes the final name into this buffer, so it has to be a modifiable string that
    // outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "tolo-apply-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // The temporary directory may itself be reached through a link. Resolving it first keeps links
    // out of the root, so the links a test meets are those it made.
    root = fs::canonical(tmpl).string();
    control = root + "/.tolo-setup-system";
    fs::create_directories(control);
    target = ResolvedTarget{root, ".tolo-setup-system"};
  }
  // remove_all deletes a symbolic link itself and does not follow it.
  ~UndoNotesTest() override { fs::remove_all(root); }

  void write(const std::string& rel, std::string_view content) const {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    // The stream is a temporary, closed and flushed at the end of this statement, so the code
    // under test sees the whole content.
    std::ofstream(root + "/" + rel, std::ios::binary) << content;
  }
  // A missing file reads as an empty string here; use exists() where the difference matters.
  std::string read(const std::string& rel) const {
    std::ifstream in(root + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Looks at the link and not at what it points to, so a link counts as present even when its
  // target is gone.
  bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(root + "/" + rel)); }

  std::string root;
  std::string control;
  ResolvedTarget target;
};

TEST_F(UndoNotesTest, JournalCarriesTheNotesAndReadsJournalsWithout) {
  Journal j;
  j.operation_id = "op-1";
  j.operation = "install";
  j.plan_digest = "sha256:p";
  j.target_precondition_digest = "sha256:t";
  j.backup_ref = "slot-000000000001";
  j.created_paths = std::vector<std::string>{"prompts", "skills/demo"};
  j.written_fields.emplace();
  OwnedFields settings{"model", "theme"};
  // Earlier values are kept as JSON text, quotes included. The string dark is therefore stored as
  // "\"dark\"" and gets escaped once more inside the journal.
  settings.earlier_values = {{"theme", "\"dark\""}};
  settings.existed_before = true;
  (*j.written_fields)["settings.json"] = settings;
  (*j.written_fields)["themes/a.json"] = {"x"};
  j.moves_predecessor_stamp = true;
  // Published as the apply publishes it, beneath the control directory held
  // from the target's root down.
  auto held = hold_control_directory(target);
  // Two things can go wrong: the call may fail, or it may succeed with no control directory to
  // hold. Both are ruled out before the double dereference below.
  ASSERT_TRUE(held && *held) << (held ? "absent" : held.error().display());
  ASSERT_TRUE(publish_journal_at(j, (*held)->get(), control));
  // The record's keys as every build reads them, what it keeps beside.
  EXPECT_EQ(read(".tolo-setup-system/journal.json"),
            R"({"backup_ref":"slot-000000000001","created_paths":["prompts","skills/demo"],)"
            R"("moves_predecessor_stamp":true,"operation":"install",)"
            R"("operation_id":"op-1","phase":"prepared","plan_digest":"sha256:p","schema_version":1,)"
            R"("target_precondition_digest":"sha256:t",)"
            R"("written_fields":{"settings.json":["model","theme"],"themes/a.json":["x"]},)"
            R"("written_fields_kept":{"settings.json":{"earlier_values":{"theme":"\"dark\""},"existed_before":true}}})");
  EXPECT_EQ(**read_journal(control), j);

  // A journal written before the notes existed reads without them; notes of
  // the wrong shape make the journal unreadable, never half-read.
  const std::string older = R"({"backup_ref":"slot-000000000001","operation":"install","operation_id":"op-1",)"
                            R"("phase":"prepared","plan_digest":"p","schema_version":1,"target_precondition_digest":"t"})";
  write(".tolo-setup-system/journal.json", older);
  auto read_back = read_journal(control);
  ASSERT_TRUE(read_back && *read_back);
  // Absent notes read as nullopt and not as empty lists, which keeps "not noted" apart from
  // "nothing was created".
  EXPECT_EQ((*read_back)->created_paths, std::nullopt);
  EXPECT_EQ((*read_back)->written_fields, std::nullopt);
  EXPECT_EQ((*read_back)->moves_predecessor_stamp, std::nullopt);
  // One earlier build wrote the record's entries as objects: read whole.
  write(".tolo-setup-system/journal.json",
        older.substr(0, older.size() - 1) +
            R"(,"written_fields":{"settings.json":{"keys":["model","theme"],"earlier_values":{"theme":"\"dark\""},)"
            R"("existed_before":true},"themes/a.json":["x"]}})");
  read_back = read_journal(control);
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_EQ((*read_back)->written_fields, j.written_fields);
  // Each entry breaks the type of one note: a string for a list, a string for a key list, a number
  // for a boolean, a string for a boolean. The rest of the journal is valid, so the note alone
  // causes the refusal.
  for (std::string bad : {R"("created_paths":"skills")", R"("written_fields":{"a.json":"k"})",
                          R"("written_fields":{"a.json":[]},"written_fields_kept":{"a.json":{"existed_before":1}})",
                          R"("moves_predecessor_stamp":"yes")"}) {
    write(".tolo-setup-system/journal.json", older.substr(0, older.size() - 1) + "," + bad + "}");
    auto refused = read_journal(control);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message,
              "a journal exists at " + control + "/journal.json but does not parse");
  }
}

// A slot keeps the written-fields record from before its change, with what
// it keeps beside its keys; slots written before it was kept read without
// it, and its paths are held to the provider's surface like every path a
// restore acts on.
TEST_F(UndoNotesTest, SlotKeepsTheWrittenFieldsRecord) {
  const std::string slot = control + "/slot";
  fs::create_directories(slot);
  // Left without its closing brace; each case appends its member and then closes the object.
  const std::string base = R"({"backup_ref":"slot-000000000001","operation":"install","operation_id":"op-1",)"
                           R"("previous_written_paths":[],"schema_version":1,"setup_definition_digest":null,)"
                           R"("setup_id":null,"target_identity_digest":"sha256:t")";
  struct Case {
    std::string member;
    std::optional<WrittenFields> expected;
  };
  OwnedFields kept{"model"};
  kept.existed_before = true;
  // A missing member and null both mean that no record was kept, while {} means one was kept and
  // was empty. In the case with themes/gone.json, the kept part names a file that has no key list,
  // and that entry is dropped. The last case holds keys and kept values in one object and reads
  // the same as the split form.
  const Case cases[] = {
      {"", std::nullopt},
      {R"(,"previous_written_fields":null)", std::nullopt},
      {R"(,"previous_written_fields":{})", WrittenFields{}},
      {R"(,"previous_written_fields":{"settings.json":["model"]})", WrittenFields{{"settings.json", {"model"}}}},
      {R"(,"previous_written_fields":{"settings.json":["model"]},)"
       R"("previous_written_fields_kept":{"settings.json":{"existed_before":true},"themes/gone.json":{}})",
       WrittenFields{{"settings.json", kept}}},
      {R"(,"previous_written_fields":{"settings.json":{"keys":["model"],"existed_before":true}})",
       WrittenFields{{"settings.json", kept}}},
  };
  for (const auto& c : cases) {
    write(".tolo-setup-system/slot/slot.json", base + c.member + "}");
    auto record = read_slot_record(product_descriptor(), slot);
    ASSERT_TRUE(record && *record) << c.member;
    EXPECT_EQ((*record)->previous_written_fields, c.expected) << c.member;
  }
  // The first path leaves the target; the second stays inside it but is outside the provider's
  // surface. Both are refused with the same code.
  for (std::string bad : {R"("../x.json":[])", R"("notes.json":[])"}) {
    write(".tolo-setup-system/slot/slot.json", base + R"(,"previous_written_fields":{)" + bad + "}}");
    auto refused = read_slot_record(product_descriptor(), slot);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, ErrorCode::integrity_mismatch) << bad;
  }
}

TEST_F(UndoNotesTest, FootprintSplitsIntoCreatedAndOverwritten) {
  write("settings.json", "{}");
  write("skills/mine/notes.md", "mine");
  // With a file where the directory should be, themes/x.json can be neither created nor
  // overwritten, so it is missing from both lists below.
  write("themes", "a file where a directory would be");
  write("real/x.md", "reached through a link");
  fs::create_symlink(root + "/real", root + "/linked");
  const std::vector<std::string> footprint = {"AGENTS.md",          "linked/x.md",          "prompts/a.md",
                                              "prompts/b.md",       "settings.json",        "skills/demo/SKILL.md",
                                              "skills/mine/new.md", "skills/mine/notes.md", "themes/x.json"};
  // A new path is reduced to its topmost missing directory. prompts does not exist, so a.md and
  // b.md collapse into one "prompts"; skills exists but demo does not, giving "skills/demo";
  // skills/mine exists, so new.md is listed itself. Undoing can then remove whole directories
  // without touching skills/mine/notes.md.
  EXPECT_EQ(paths_created_by(root, footprint),
            (std::vector<std::string>{"AGENTS.md", "prompts", "skills/demo", "skills/mine/new.md"}));
  // linked/x.md counts as overwritten because the file is found through the link.
  EXPECT_EQ(paths_overwritten_by(root, footprint),
            (std::vector<std::string>{"linked/x.md", "settings.json", "skills/mine/notes.md"}));
}

// What stood before the change is the same whether a file's digest comes
// from the observation that read it or is read again; a path the
// observation did not read (a directory, a file beside it, one behind a
// link) is looked at and read, and nothing stands at a missing one.
TEST_F(UndoNotesTest, PriorContentsTakeTheObservedFiles) {
  write("skills/a/SKILL.md", "a");
  write("skills/a/x.md", "x");
  write("settings.json", "{}");
  write("real/y.md", "y");
  fs::create_symlink(root + "/real", root + "/linked");
  const std::vector<std::string> paths{"linked/y.md", "missing.md", "settings.json", "skills/a", "skills/a/SKILL.md"};
  DigestedFiles observed;
  // Only two files are observed. skills/a is asked for as a directory and also holds x.md, so the
  // observation alone cannot answer for it.
  ASSERT_TRUE(digest_directory_tree(target, {"skills/a/SKILL.md", "settings.json"}, {}, &observed));
  const auto read = prior_contents_of(product_descriptor(), target, paths);
  ASSERT_TRUE(read) << read.error().message;
  // Five paths were asked for; missing.md has no entry, which leaves four.
  EXPECT_EQ(read->size(), 4u);
  EXPECT_FALSE(read->contains("missing.md"));
  const auto taken = prior_contents_of(product_descriptor(), target, paths, &observed);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(*taken, *read);
  // Taken as observed: what the file holds now is not read again.
  write("settings.json", "{\"changed\":1}");
  // The result still matches the one from before the write, so an observation has to be taken
  // before the change and must not be reused after it.
  EXPECT_EQ(prior_contents_of(product_descriptor(), target, paths, &observed)->at("settings.json"), read->at("settings.json"));
}

TEST_F(UndoNotesTest, CreatedPathsAreProvedBeforeAnyIsRemoved) {
  write("skills/demo/SKILL.md", "x");
  write("prompts/p.md", "x");
  write("auth.json", "{}");
  const auto& d = product_descriptor();
  // The removable path comes first in both lists. If paths were checked one at a time during
  // removal, skills/demo would be gone before the bad one was met. auth.json lies inside the
  // target and is still refused, with the same message as the path that leaves it.
  for (const std::vector<std::string>& created : {std::vector<std::string>{"skills/demo", "../outside"},
                                                  std::vector<std::string>{"skills/demo", "auth.json"}}) {
    auto refused = withdraw_created_paths(d, target, created);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid relative path in a durable record: \"" + created[1] + "\"");
    EXPECT_TRUE(exists("skills/demo/SKILL.md"));
  }
  // A listed path that is no longer there is not an error, so a withdrawal that was cut short can
  // be run again.
  ASSERT_TRUE(withdraw_created_paths(d, target, {"skills/demo", "prompts/p.md", "themes/never-there"}));
  EXPECT_FALSE(exists("skills/demo"));
  EXPECT_FALSE(exists("prompts/p.md"));
  // Only the listed paths go. Their parent directories stay, even though both are now empty.
  EXPECT_TRUE(exists("skills") && exists("prompts") && exists("auth.json"));
}

TEST_F(UndoNotesTest, StagingLeftoversGoLinksStay) {
  // The leftover of a file sits beside it, named with a leading dot and the suffix ".staging"; it
  // is found from the footprint's paths and not by searching the tree.
  write(".settings.json.staging", "half");
  write("skills/demo/.SKILL.md.staging", "half");
  write("elsewhere", "not ours");
  fs::create_symlink(root + "/elsewhere", root + "/.AGENTS.md.staging");
  // prompts/none.md has no leftover, and not even its directory exists; that does not make the
  // call fail.
  ASSERT_TRUE(remove_staging_leftovers(root, {"settings.json", "skills/demo/SKILL.md", "AGENTS.md", "prompts/none.md"}));
  EXPECT_FALSE(exists(".settings.json.staging"));
  EXPECT_FALSE(exists("skills/demo/.SKILL.md.staging"));
  EXPECT_TRUE(exists(".AGENTS.md.staging"));
  EXPECT_EQ(read("elsewhere"), "not ours");
}

TEST_F(UndoNotesTest, HolderLineReplacesALongerOne) {
  // The old line has 53 bytes and the new one 22. Written over it without truncating, the file
  // would keep 31 bytes of the old identifier behind the new one.
  write(".tolo-setup-system/target.lock", "tolo-setup-system an-operation-with-a-long-identifier");
  auto lock = acquire_target_lock(control);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(write_lock_holder(*lock, "tolo-setup-system op-2"));
  EXPECT_EQ(read(".tolo-setup-system/target.lock"), "tolo-setup-system op-2");
}

}  // namespace
}  // namespace tolo
