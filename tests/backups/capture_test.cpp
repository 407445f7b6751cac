/*
 * Runs captures and holds against real files under a temporary target and pool, then checks the
 * slot directories left on disk. Slot numbers count the captures made earlier in the same test, so
 * adding or moving one shifts the names expected after it. A slot counts as completed once it has
 * its slot.json; a failed capture leaves the payload directory without one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "backups/capture.hpp"
#include "backups/capture_guards.hpp"
#include "backups/completed_slots.hpp"
#include "backups/slot_hold.hpp"
#include "backups/support/pool_fixture.hpp"
#include "model/harness_descriptor.hpp"
#include "home/native/native_file_set.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::mode_of;
using test::path_exists;
using test::read_file;
using test::write_file;

namespace fs = std::filesystem;
using CaptureTest = test::PoolTest;

TEST_F(CaptureTest, OwnedPathsAreCopiedAndAbsentOnesAreNothing) {
  // Neither owned path exists yet, and the capture still succeeds, with a completed slot whose
  // payload is empty.
  auto empty = capture_owned_paths_backup(product_descriptor(), pool, target, {"AGENTS.md", "skills"}, inputs());
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->backup_ref, "slot-000000000001");
  EXPECT_TRUE(fs::is_empty(in_pool("slot-000000000001/payload")));

  write_file(in_target("AGENTS.md"), "rules\n", 0640);
  write_file(in_target("skills/a/SKILL.md"), "# a\n", 0600);
  write_file(in_target("settings.json"), "{}", 0644);  // not owned, so not captured
  // The third path is owned but absent; the payload must not even gain its parent directory, as
  // the check for "prompts" shows.
  auto record = capture_owned_paths_backup(product_descriptor(), pool, target, {"AGENTS.md", "skills", "prompts/x.md"}, inputs("replace"));
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->backup_ref, "slot-000000000002");
  EXPECT_EQ(record->operation, "replace");
  const std::string payload = in_pool("slot-000000000002/payload");
  EXPECT_EQ(read_file(payload + "/AGENTS.md"), "rules\n");
  // The two files have different modes, so copies made with one fixed mode would fail one of these
  // checks.
  EXPECT_EQ(mode_of(payload + "/AGENTS.md"), 0640u);
  EXPECT_EQ(mode_of(payload + "/skills/a/SKILL.md"), 0600u);
  EXPECT_FALSE(path_exists(payload + "/settings.json"));
  EXPECT_FALSE(path_exists(payload + "/prompts"));
  EXPECT_EQ(list_completed_slots(product_descriptor(), pool.path)->size(), 2u);
}

TEST_F(CaptureTest, FailuresLeaveAnIncompleteSlot) {
  // Each case puts its obstacle in place with `arrange`, captures the single path `owned`, and
  // compares the whole displayed error with `expected`.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string owned;
    std::string expected;
  };
  // The cases share one target that is not emptied between them, so each uses an owned path that
  // no earlier case has touched.
  const std::vector<Case> cases = {
      // A path that cannot be examined is not known to be absent.
      {"looping parent", [&] { fs::create_symlink("loop", in_target("loop")); }, "loop/AGENTS.md",
       "state_unavailable: cannot stat " + in_target("loop/AGENTS.md")},
      {"linked file", [&] { fs::create_symlink("/etc/hostname", in_target("AGENTS.md")); }, "AGENTS.md",
       "integrity_mismatch: " + in_target("AGENTS.md") + " is a symbolic link and is not captured"},
      {"linked directory",
       [&] {
         fs::create_directories(in_target("real"));
         fs::create_directory_symlink(in_target("real"), in_target("skills"));
       },
       "skills", "integrity_mismatch: " + in_target("skills") + " is a symbolic link and is not captured"},
      {"link inside a directory",
       [&] {
         write_file(in_target("prompts/a.md"), "a");
         fs::create_symlink("a.md", in_target("prompts/b.md"));
       },
       "prompts", "integrity_mismatch: " + in_target("prompts/b.md") + " is a symbolic link and is not captured"},
  };
  int slot = 0;
  for (const auto& c : cases) {
    c.arrange();
    auto record = capture_owned_paths_backup(product_descriptor(), pool, target, {c.owned}, inputs());
    ASSERT_FALSE(record) << c.name;
    EXPECT_EQ(record.error().display(), c.expected) << c.name;
    // Each failure leaves its slot incomplete, and the next takes the next number.
    const std::string name = fmt::format("slot-{:012}", ++slot);
    EXPECT_TRUE(path_exists(in_pool(name) + "/payload")) << c.name;
    EXPECT_FALSE(path_exists(in_pool(name) + "/slot.json")) << c.name;
  }
  EXPECT_TRUE(list_completed_slots(product_descriptor(), pool.path)->empty());
}

// Many owned files are copied on a few threads, a directory group at a
// time; the failure answered is still that of the first owned path in
// order: a FIFO (its copy refused on a worker) before a link (refused by the
// walk itself), then the link alone, every file before it captured.
TEST_F(CaptureTest, ManyOwnedFilesKeepTheirOrder) {
  std::vector<std::string> owned;
  for (int i = 0; i < 80; ++i) {
    // Files 0 to 49 go to d0 and 50 to 79 to d1, which gives two groups of unequal size; number
    // 60, for instance, is skills/d1/f060.md.
    owned.push_back(fmt::format("skills/d{}/f{:03}.md", i / 50, i));
    write_file(in_target(owned.back()), fmt::format("file {}", i), i % 2 ? 0640 : 0600);
  }
  auto record = capture_owned_paths_backup(product_descriptor(), pool, target, owned, inputs());
  ASSERT_TRUE(record) << record.error().display();
  const std::string payload = in_pool(record->backup_ref + "/payload");
  for (int i = 0; i < 80; ++i) {
    EXPECT_EQ(read_file(payload + "/" + owned[i]), fmt::format("file {}", i)) << owned[i];
    EXPECT_EQ(mode_of(payload + "/" + owned[i]), i % 2 ? 0640u : 0600u) << owned[i];
  }

  fs::remove(in_target(owned[70]));
  // The link points to a regular file beside it, so it is refused for being a link and not for
  // leading nowhere.
  fs::create_symlink("f060.md", in_target(owned[70]));
  fs::remove(in_target(owned[40]));
  ASSERT_EQ(::mkfifo(in_target(owned[40]).c_str(), 0600), 0);
  // Two paths are now bad, the FIFO at 40 and the link at 70, and the error must name 40 whichever
  // is noticed first.
  auto both = capture_owned_paths_backup(product_descriptor(), pool, target, owned, inputs());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "cannot copy " + in_target(owned[40]) + " to " +
                                      in_pool("slot-000000000002/payload/" + owned[40]));

  fs::remove(in_target(owned[40]));
  // The old text is put back so that the closing loop can expect "file 40" like the others.
  write_file(in_target(owned[40]), "file 40");
  auto linked = capture_owned_paths_backup(product_descriptor(), pool, target, owned, inputs());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(),
            "integrity_mismatch: " + in_target(owned[70]) + " is a symbolic link and is not captured");
  // The bound is the refused path's index: all of d0 and the first twenty files of d1 must have
  // been copied into the third slot before the failure is returned.
  for (int i = 0; i < 70; ++i)
    EXPECT_EQ(read_file(in_pool("slot-000000000003/payload/" + owned[i])), fmt::format("file {}", i)) << owned[i];
}

TEST_F(CaptureTest, LinkedOwnedPathsAreRefusedBeforeAnySlot) {
  write_file(in_target("skills/a/SKILL.md"), "a");
  // Three kinds of link are laid out: one to a file and one to a directory, both below an owned
  // directory, and one that is itself an owned path and dangles.
  fs::create_symlink("SKILL.md", in_target("skills/a/z"));
  fs::create_symlink("a", in_target("skills/b"));
  fs::create_symlink("nowhere", in_target("AGENTS.md"));
  // "prompts" does not exist and is not complained about. The message names all three links at
  // once, sorted by path, although "skills" is given before "AGENTS.md".
  auto refused = refuse_linked_owned_paths(target, {"skills", "AGENTS.md", "prompts"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "unsupported_native_surface: a backup captures content, and these owned paths are links rather than "
            "content: AGENTS.md, skills/a/z, skills/b. Nothing has been changed. Replace them with what they point "
            "at, or move them out of the namespaces this provider owns.");
  // A regular file passes even with a link beside it in the same directory, because only what lies
  // at or beneath the given paths is examined.
  EXPECT_TRUE(refuse_linked_owned_paths(target, {"prompts", "skills/a/SKILL.md"}));
  EXPECT_TRUE(slot_names().empty());
}

TEST_F(CaptureTest, NativeSlotIsBornHeldAndOutlivesRetention) {
  write_file(in_target("AGENTS.md"), "rules\n", 0600);
  write_file(in_target("skills/a/SKILL.md"), "# a\n");
  // Present in the target but expected to stay out of the payload, as checked below.
  write_file(in_target("auth.json"), "secret");
  auto captured = capture_native_file_set(product_descriptor(), target, std::nullopt);
  ASSERT_TRUE(captured);
  // What to copy comes from the snapshot just taken, not from a list of owned paths.
  auto record = capture_native_backup(product_descriptor(), pool, target, captured->snapshot, inputs());
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->schema_version, 2u);
  EXPECT_EQ(record->native_snapshot, captured->snapshot);
  const std::string slot = in_pool(record->backup_ref);
  EXPECT_EQ(read_file(slot + "/payload/AGENTS.md"), "rules\n");
  EXPECT_FALSE(path_exists(slot + "/payload/auth.json"));
  EXPECT_EQ(*find_hold_reason_at(product_descriptor(), held_pool().get(), pool.path, record->backup_ref),
            "preserved native setup");

  // Twelve slots have been made by the end and eleven remain. The native one is the oldest, yet it
  // is still there because it is held, so an unheld one was removed instead.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(capture_owned_paths_backup(product_descriptor(), pool, target, {}, inputs()));
  EXPECT_TRUE(path_exists(slot + "/slot.json"));
  EXPECT_EQ(slot_names().size(), 11u);
}

TEST_F(CaptureTest, RestoreSourceHold) {
  completed_slot("slot-000000000001");
  auto placed = hold_restore_source(product_descriptor(), pool, "op-9", "slot-000000000001");
  ASSERT_TRUE(placed);
  EXPECT_TRUE(placed->newly_held);
  EXPECT_EQ(read_file(in_pool("slot-000000000001/HELD")), "restore operation op-9");

  // A hold someone placed earlier is kept, so the restore will not release it.
  completed_slot("slot-000000000002");
  // The dereferenced value is asserted, so the test goes on only if this call itself placed the
  // hold.
  ASSERT_TRUE(*hold_slot(product_descriptor(), pool.path, "slot-000000000002", "mine"));
  auto existing = hold_restore_source(product_descriptor(), pool, "op-9", "slot-000000000002");
  ASSERT_TRUE(existing);
  EXPECT_FALSE(existing->newly_held);
  EXPECT_EQ(read_file(in_pool("slot-000000000002/HELD")), "mine");

  // The first name has the wrong form and is refused as such; the second is well formed but no
  // such slot exists, which gives a different error code.
  for (auto [source, expected] : std::vector<std::pair<std::string, std::string>>{
           {"slot-2", R"(digest_mismatch: "slot-2" is not a backup reference)"},
           {"slot-000000000003", "provider_unavailable: slot-000000000003 is not a completed slot in this pool"}}) {
    auto refused = hold_restore_source(product_descriptor(), pool, "op-9", source);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), expected);
  }
}

}  // namespace
}  // namespace tolo
