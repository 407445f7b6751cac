#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "backups/support/pool_fixture.hpp"
#include "backups/pool_location.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "setup-core/src/journal/journaled_slot.hpp"
#include "setup-core/src/journal/recovery_guard.hpp"
#include "storage/fs/unique_fd.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::path_exists;
using test::read_file;
using test::write_file;

namespace fs = std::filesystem;

class JournalTest : public test::PoolTest {
 protected:
  static Journal journal() {
    Journal j;
    j.operation_id = "op-1";
    j.operation = "install";
    j.plan_digest = "sha256:p";
    j.target_precondition_digest = "sha256:t";
    j.backup_ref = "slot-000000000004";
    return j;
  }
  std::string path() const { return control + "/journal.json"; }
  ResolvedTarget resolved() const { return ResolvedTarget{target, fs::path(control).filename().string()}; }
  // `write` beneath the control directory held from the target's root down,
  // as the apply writes the journal.
  template <class Write>
  auto in_held_control(Write write) const -> decltype(write(0)) {
    auto held = hold_control_directory(resolved());
    if (!held) return std::unexpected(held.error());
    return write(*held ? (*held)->get() : -1);
  }
  Result<Journal> publish(const Journal& j) const {
    return in_held_control([&](int fd) { return publish_journal_at(j, fd, control); });
  }
  Result<Journal> commit(const Journal& j) const {
    return in_held_control([&](int fd) { return commit_journal_at(j, fd, control); });
  }
  std::string moved() const { return control + "-moved"; }
  std::string other() const { return control + "-other"; }
  // The control directory held from the target's root down, as the commands
  // hold it, then renamed away to moved(); the test puts its own at the name.
  UniqueFd hold_then_move_away() const {
    auto holding = hold_control_directory(resolved());
    if (!holding || !*holding) {
      ADD_FAILURE() << (holding ? "absent" : holding.error().display());
      return UniqueFd();
    }
    fs::rename(control, moved());
    return std::move(**holding);
  }
  // Runs `check` with other() at the control directory's name, put there by
  // a link and then by a rename, and taken away again after each.
  template <class Check>
  void with_other_in_place(Check check) const {
    for (const bool by_link : {true, false}) {
      SCOPED_TRACE(by_link ? "link" : "rename");
      if (by_link) fs::create_directory_symlink(other(), control);
      else fs::rename(other(), control);
      check();
      if (by_link) fs::remove(control);
      else fs::rename(control, other());
    }
  }
  // The guard beneath the control directory held open at `fd` (-1: none).
  std::string guard_at(int fd, const std::vector<std::string>& incomplete = {},
                       const std::vector<UnreadableSlot>& unreadable = {},
                       std::optional<std::string> forward_note = std::nullopt) const {
    auto r = require_no_pending_recovery(fd, control, incomplete, unreadable, [&] { return forward_note; });
    return r ? "ok" : r.error().display();
  }
  // The guard as a command runs it: the control directory held from the
  // target's root down for the look.
  std::string guard(const std::vector<std::string>& incomplete = {},
                    const std::vector<UnreadableSlot>& unreadable = {},
                    std::optional<std::string> forward_note = std::nullopt) const {
    auto held = hold_control_directory(resolved());
    if (!held) return held.error().display();
    return guard_at(*held ? (*held)->get() : -1, incomplete, unreadable, std::move(forward_note));
  }
};

TEST_F(JournalTest, LifecycleAndFileForm) {
  EXPECT_EQ(*read_journal(control), std::nullopt);
  auto published = publish(journal());
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_EQ(read_file(path()),
            R"({"backup_ref":"slot-000000000004","operation":"install","operation_id":"op-1","phase":"prepared",)"
            R"("plan_digest":"sha256:p","schema_version":1,"target_precondition_digest":"sha256:t"})");
  auto again = publish(journal());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "recovery_required: a journal is already published; only recovery may resolve it");

  Journal scoped = *published;
  scoped.target_scope = "user_root";
  scoped.backup_ref.reset();
  auto committed = commit(scoped);
  ASSERT_TRUE(committed);
  EXPECT_EQ(read_file(path()),
            R"({"backup_ref":null,"operation":"install","operation_id":"op-1","phase":"committed",)"
            R"("plan_digest":"sha256:p","schema_version":1,"target_precondition_digest":"sha256:t",)"
            R"("target_scope":"user_root"})");
  EXPECT_EQ(**read_journal(control), *committed);

  ASSERT_TRUE(clear_journal(control));
  EXPECT_FALSE(path_exists(path()));
  EXPECT_TRUE(clear_journal(control));
}

// A journal as a replace left it when it was stopped before committing,
// with the written-fields record it would put back and what stood before it
// at the paths it changes: read, then written again, it keeps every byte.
TEST_F(JournalTest, AJournalAsAnApplyLeftItIsWrittenBackWhole) {
  const std::string left =
      R"({"backup_ref":"slot-000000000002","created_paths":["skills/b.md"],"operation":"replace",)"
      R"("operation_id":"op-3","phase":"prepared",)"
      R"("plan_digest":"sha256:5f4e941e9537f89af2cd2d848dd8b43a3e784fa7feabdc430199ca88324df0a6",)"
      R"("prior_contents":{"AGENTS.md":"sha256:0b7f1b0c3c5e9e3c8f6d4f0c7a1e2b3d4c5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b"},)"
      R"("schema_version":1,)"
      R"("target_precondition_digest":"sha256:d71fe1d64732a608c55505613a2d548712d61552613ab19ab5bed1a9a2e49de6",)"
      R"("written_fields":{"settings.json":["model","tabSize"]},)"
      R"("written_fields_kept":{"settings.json":{"earlier_values":{"model":"\"mine\""},"existed_before":true}}})";
  write_file(path(), left);
  auto read = read_journal(control);
  ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().display());
  ASSERT_TRUE(in_held_control([&](int fd) { return write_journal_at(**read, fd, control); }));
  EXPECT_EQ(read_file(path()), left);
}

TEST_F(JournalTest, PublishingOverWhatStandsThere) {
  fs::create_directories(path());
  EXPECT_FALSE(publish(journal()));
  fs::remove(path());
  // A link is never followed to see whether a journal stands: even one
  // leading nowhere stands at the name, and recovery moves it aside.
  fs::create_symlink("nowhere", path());
  EXPECT_EQ(publish(journal()).error().display(),
            "recovery_required: a journal is already published; only recovery may resolve it");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path())));
}

TEST_F(JournalTest, ReadingRefusals) {
  const std::string rest = R"("operation":"install","operation_id":"op-1","plan_digest":"p","target_precondition_digest":"t")";
  struct Case {
    std::string text;
    std::string expected;  // empty: reads
  };
  const std::string moves_aside = "; recover-operation --target " + target +
                                  " --json moves it aside into the backup archive, and the command can then be run "
                                  "again";
  const std::string unparsable = "recovery_required: a journal exists at " + path() + " but does not parse" + moves_aside;
  const std::vector<Case> cases = {
      {R"({"schema_version":2,"phase":"prepared",)" + rest + "}",
       "recovery_required: journal schema 2 is not the 1 this build writes"},
      {R"({"schema_version":1,"phase":"prepared","backup_ref":"slot-00001",)" + rest + "}",
       "recovery_required: journal backup reference slot-00001 is not valid" + moves_aside},
      {R"({"schema_version":1,"phase":"prepared","holds_restore_source":"slot-7",)" + rest + "}",
       "recovery_required: journal backup reference slot-7 is not valid" + moves_aside},
      {R"({"schema_version":1,"phase":"prepared","holds_restore_source":"slot-000000000007",)" + rest + "}", ""},
      {R"({"schema_version":1,"phase":"done",)" + rest + "}", unparsable},
      {R"({"schema_version":1,"phase":"prepared","phase":"prepared",)" + rest + "}", unparsable},
      {R"({"schema_version":1,"phase":"prepared"})", unparsable},
      {R"({"schema_version":1,"phase":"prepared",)" + rest + "} x", unparsable},
      {R"({"schema_version":1,"phase":"prepared","target_scope":null,"later":[1],)" + rest + "}", ""},
      {R"({"schema_version":1,"phase":"committed","target_scope":"global",)" + rest + "}", ""},
      {R"([1,"prepared","op-1","install","p","t",null,null])", ""},
  };
  for (const auto& c : cases) {
    write_file(path(), c.text);
    auto read_back = read_journal(control);
    if (c.expected.empty()) {
      ASSERT_TRUE(read_back && *read_back) << c.text;
      EXPECT_EQ((*read_back)->operation_id, "op-1");
    } else {
      ASSERT_FALSE(read_back) << c.text;
      EXPECT_EQ(read_back.error().display(), c.expected) << c.text;
    }
  }
  // A directory or a FIFO at the journal's name holds no journal; the FIFO
  // is never waited on. Each is recovery's to move aside, and says so.
  for (const bool fifo : {false, true}) {
    fs::remove_all(path());
    if (fifo)
      ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    else
      fs::create_directories(path());
    const std::string way_out = "; run recover-operation --target " + target + " --json to move it aside";
    EXPECT_EQ(read_journal(control).error().display(),
              "recovery_required: a journal exists at " + path() + " but cannot be read: " +
                  (fifo ? "not a regular file" : "Is a directory") + way_out);
  }
  fs::remove_all(path());

  // A journal, or the control directory, in place by a link is never read
  // through: it could hand recovery another target's undo notes. A link at
  // the journal's own name is recovery's to move aside.
  fs::remove(path());
  write_file(control + "/elsewhere.json", "{}");
  fs::create_symlink(control + "/elsewhere.json", path());
  const std::string linked = " is a symbolic link, and the provider's own storage is never reached through one";
  EXPECT_EQ(read_journal(control).error().display(),
            "recovery_required: " + path() + linked + "; run recover-operation --target " + target +
                " --json to move it aside");
  fs::remove(path());
  fs::rename(control, control + "-moved");
  fs::create_directory_symlink(control + "-moved", control);
  EXPECT_EQ(read_journal(control).error().display(), "integrity_mismatch: " + control + linked);
  EXPECT_FALSE(clear_journal(control));

  // Held open, the control directory is read beneath its descriptor: one
  // swapped in at its name, by a link or renamed there, is never reached.
  fs::remove(control);
  fs::rename(control + "-moved", control);
  ASSERT_TRUE(publish(journal()));
  const UniqueFd held_fd(::open(control.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held_fd);
  const int held = held_fd.get();
  fs::rename(control, control + "-moved");
  fs::create_directory(control + "-other");
  write_file(control + "-other/journal.json", "not json");
  for (const bool by_link : {true, false}) {
    if (by_link) fs::create_directory_symlink(control + "-other", control);
    else fs::rename(control + "-other", control);
    auto read_held = read_journal_at(held, control);
    ASSERT_TRUE(read_held && *read_held) << (read_held ? "absent" : read_held.error().display());
    EXPECT_EQ((*read_held)->backup_ref, journal().backup_ref);
    if (by_link) fs::remove(control);
  }
  // A link at the journal's own name is recovery's to move aside here too.
  fs::remove(control + "-moved/journal.json");
  fs::create_symlink(control + "-moved/elsewhere.json", control + "-moved/journal.json");
  EXPECT_EQ(read_journal_at(held, control).error().display(),
            "recovery_required: " + path() + linked + "; run recover-operation --target " + target +
                " --json to move it aside");
}

TEST_F(JournalTest, GuardNamesTheFirstPendingRecovery) {
  const std::vector<std::string> incomplete{in_pool("slot-000000000002"), in_pool("slot-000000000005")};
  completed_slot("slot-000000000003");
  write_file(in_pool("slot-000000000003/slot.json"), "{");
  fs::create_directory_symlink(target, in_pool("slot-000000000004"));
  const UniqueFd held_pool(::open(pool.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto unreadable = list_unreadable_slots_at(product_descriptor(), held_pool.get(), pool.path);
  ASSERT_TRUE(unreadable) << unreadable.error().display();
  EXPECT_EQ(guard(), "ok");
  // The oldest slot whose record cannot be read is named, whatever keeps
  // it from being read, with the code its reading gives.
  const std::string set_aside = "; run recover-operation --target " + target + " --json to move the slot aside";
  EXPECT_EQ(guard({}, *unreadable), "state_unavailable: " + in_pool("slot-000000000003") +
                                        "/slot.json does not parse as a backup record" + set_aside);
  EXPECT_EQ(guard({}, {unreadable->back()}),
            "integrity_mismatch: " + in_pool("slot-000000000004") +
                " is a symbolic link, and the provider's own storage is never reached through one" + set_aside);
  EXPECT_EQ(guard(incomplete, *unreadable), "recovery_required: backup slot " + in_pool("slot-000000000002") +
                                                " is incomplete; run recovery before planning; recover-operation "
                                                "--target " + target + " --json moves it aside into the backup "
                                                "archive, changing no file of the target");
  // The transaction directory and a journal naming no backup are a forward
  // operation's, which only the same apply finishes.
  const std::string resumed = "; applying the same plan again finishes the operation";
  write_file(control + "/transaction", "");
  EXPECT_EQ(guard(incomplete), "recovery_required: a transaction directory remains at " + control +
                                   "/transaction; run recovery before planning" + resumed);
  Journal forward = journal();
  forward.backup_ref.reset();
  ASSERT_TRUE(publish(forward));
  EXPECT_EQ(guard(incomplete),
            "recovery_required: operation op-1 is journaled as prepared; run recovery before planning" + resumed);
  // Where the forward engine says another way gets past them, that is said.
  EXPECT_EQ(guard(incomplete, {}, "; the other way"),
            "recovery_required: operation op-1 is journaled as prepared; run recovery before planning; the other way");
  ASSERT_TRUE(commit(journal()));
  EXPECT_EQ(guard(incomplete, {}, "; the other way"),
            "recovery_required: operation op-1 is journaled as committed; run recovery before planning; "
            "recover-operation --target " + target + " --json confirms the change operation op-1 (install) made "
            "against the provider state it recorded and clears the journal, changing no file of the target");
  write_file(path(), "not json");
  EXPECT_EQ(guard(incomplete), "recovery_required: a journal exists at " + path() +
                                   " but does not parse; recover-operation --target " + target +
                                   " --json moves it aside into the backup archive, and the command can then be run "
                                   "again");
}

// Held from the target's root down, the control directory is the one the
// guard and the journal's writers reach: another renamed to its name, or a
// link put there, is never looked into or written, whatever it holds.
TEST_F(JournalTest, GuardAndJournalStayBeneathTheHeldControlDirectory) {
  const UniqueFd holding = hold_then_move_away();
  ASSERT_TRUE(holding);
  const int held = holding.get();
  const std::string moved = this->moved();
  const std::string other = this->other();
  fs::create_directories(other + "/transaction");
  write_file(other + "/journal.json", "not json");
  const std::string resumed = "; applying the same plan again finishes the operation";
  with_other_in_place([&] {
    EXPECT_EQ(guard_at(held), "ok");
    Journal forward = journal();
    forward.backup_ref.reset();
    ASSERT_TRUE(publish_journal_at(forward, held, control));
    EXPECT_EQ(guard_at(held),
              "recovery_required: operation op-1 is journaled as prepared; run recovery before planning" + resumed);
    EXPECT_EQ(publish_journal_at(forward, held, control).error().display(),
              "recovery_required: a journal is already published; only recovery may resolve it");
    ASSERT_TRUE(commit_journal_at(forward, held, control));
    EXPECT_EQ((*read_journal(moved))->phase, JournalPhase::committed);
    ASSERT_TRUE(clear_journal_at(held, control));
    EXPECT_FALSE(path_exists(moved + "/journal.json"));
    EXPECT_EQ(read_file(control + "/journal.json"), "not json");
  });
  // What stands in the held directory is what refuses.
  write_file(moved + "/transaction", "");
  EXPECT_EQ(guard_at(held), "recovery_required: a transaction directory remains at " + control +
                                "/transaction; run recovery before planning" + resumed);
}

// The guard's look at the slots goes beneath the held control directory
// too: the pool renamed in with it, or linked in its place, holding an
// incomplete slot, a damaged one and the slot the journal names, is never
// listed or looked into.
TEST_F(JournalTest, GuardListsTheSlotsBeneathTheHeldControlDirectory) {
  const UniqueFd holding = hold_then_move_away();
  ASSERT_TRUE(holding);
  const int held = holding.get();
  const std::string moved = this->moved();
  const std::string other = this->other();
  fs::create_directories(pool.path);
  completed_slot("slot-000000000004");
  incomplete_slot("slot-000000000005");
  completed_slot("slot-000000000006");
  write_file(in_pool("slot-000000000006/slot.json"), "{");
  fs::rename(control, other);
  const PoolLocation location{resolved(), control, pool};
  const auto recovered = [&] {
    auto r = require_target_recovered(product_descriptor(), location, held, ForwardEngineView{});
    return r ? "ok" : r.error().rendered();
  };
  ASSERT_TRUE(publish_journal_at(journal(), held, control));
  const std::string slot = in_pool("slot-000000000004");
  with_other_in_place([&] {
    EXPECT_EQ(recovered(), "operation op-1 is journaled as prepared; run recovery before planning; " + slot +
                               " does not exist, so the target can no longer be put back as it was before operation "
                               "op-1 (install): recover-operation --target " + target + " --json moves the journal "
                               "aside into the backup archive, changing nothing else, and the target stays as the "
                               "interrupted install left it, each file whole, old or new");
  });
  // What stands in the held pool is what refuses.
  ASSERT_TRUE(clear_journal_at(held, control));
  fs::create_directories(moved + "/backups/slot-000000000002");
  fs::rename(other, control);
  EXPECT_EQ(recovered(), "backup slot " + in_pool("slot-000000000002") + " is incomplete; run recovery before "
                         "planning; recover-operation --target " + target + " --json moves it aside into the backup "
                         "archive, changing no file of the target");
}

// The commands that list the pool read the journal beneath the control
// directory they hold: another put at its name, by a rename or a link,
// whose journal names a linked slot, is not what refuses them.
TEST_F(JournalTest, LinkedJournaledSlotIsLookedForBeneathTheHeldControlDirectory) {
  const PoolLocation location = locate_backup_pool(resolved());
  const auto refusal = [&](int fd) {
    auto r = refuse_linked_journaled_slot(location, read_journal_at(fd, location.control_directory));
    return r ? std::string("ok") : r.error().rendered();
  };
  const UniqueFd holding = hold_then_move_away();
  ASSERT_TRUE(holding);
  const int held = holding.get();
  const std::string other = this->other();
  fs::create_directories(other + "/backups");
  fs::create_directory(target + "/elsewhere");
  fs::create_directory_symlink(target + "/elsewhere", other + "/backups/slot-000000000004");
  const UniqueFd other_fd(::open(other.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(other_fd);
  ASSERT_TRUE(publish_journal_at(journal(), other_fd.get(), other));
  with_other_in_place([&] { EXPECT_EQ(refusal(held), "ok"); });
  // Held where it stands, the same directory refuses.
  fs::rename(other, control);
  auto fresh = hold_control_directory(resolved());
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ(refusal((*fresh)->get()).rfind(in_pool("slot-000000000004") + " is a symbolic link", 0), 0u)
      << refusal((*fresh)->get());
}

// The control directory is held only where it stands as one: none stands
// there, a link in its place, or something else than a directory.
TEST_F(JournalTest, HoldingTheControlDirectory) {
  fs::remove_all(control);
  auto none = hold_control_directory(resolved());
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  EXPECT_EQ(guard(), "ok");
  fs::create_directory(target + "/elsewhere");
  fs::create_directory_symlink(target + "/elsewhere", control);
  EXPECT_EQ(guard(), "integrity_mismatch: " + control +
                         " is a symbolic link, and the provider's own storage is never reached through one");
  fs::remove(control);
  write_file(control, "");
  EXPECT_EQ(guard(), "recovery_required: cannot open " + path() +
                         ": Not a directory; once it can be opened, the command can be run again");
}

// A prepared journal whose slot is gone, or has something else at its
// name, says what stands there and what recovery then does; one whose slot
// stands says that recovery puts the target back from it, and a committed
// one, which needs no slot, that recovery ends it.
TEST_F(JournalTest, GuardSaysWhatStandsAtTheSlotAPreparedJournalNames) {
  const std::string slot = in_pool("slot-000000000004");
  const std::string refused = "recovery_required: operation op-1 is journaled as prepared; run recovery before planning";
  const std::string moved_back =
      ", and the journal of operation op-1 names it as the backup taken before that install: with the slot directory "
      "put back at " + slot + " in its place, recover-operation --target " + target + " --json puts the target back "
      "as it was before; with it moved away and nothing in its place, recover-operation --target " + target +
      " --json moves the journal aside, and the target stays as the interrupted install left it, each file whole, "
      "old or new";
  ASSERT_TRUE(publish(journal()));
  EXPECT_EQ(guard(), refused + "; " + slot + " does not exist, so the target can no longer be put back as it was "
                     "before operation op-1 (install): recover-operation --target " + target + " --json moves the "
                     "journal aside into the backup archive, changing nothing else, and the target stays as the "
                     "interrupted install left it, each file whole, old or new");
  fs::create_symlink(target + "/elsewhere", slot);
  EXPECT_EQ(guard(), refused + "; " + slot + " is a symbolic link to " + target + "/elsewhere" + moved_back);
  fs::remove(slot);
  ASSERT_EQ(::mkfifo(slot.c_str(), 0600), 0);
  EXPECT_EQ(guard(), refused + "; " + slot + " is a FIFO" + moved_back);
  fs::remove(slot);
  completed_slot("slot-000000000004");
  EXPECT_EQ(guard(), refused + "; recover-operation --target " + target + " --json puts the target back as it was "
                     "before operation op-1 (install), from the backup " + slot + " taken before it");
  fs::remove_all(slot);
  ASSERT_TRUE(commit(journal()));
  EXPECT_EQ(guard(), "recovery_required: operation op-1 is journaled as committed; run recovery before planning; "
                     "recover-operation --target " + target + " --json confirms the change operation op-1 (install) "
                     "made against the provider state it recorded and clears the journal, changing no file of the "
                     "target");
}

}  // namespace
}  // namespace tolo
