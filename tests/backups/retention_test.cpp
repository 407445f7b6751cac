#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "backups/capture.hpp"
#include "backups/completed_slots.hpp"
#include "backups/incomplete_slots.hpp"
#include "backups/pool_location.hpp"
#include "backups/retention.hpp"
#include "backups/slot_hold.hpp"
#include "backups/support/pool_fixture.hpp"
#include "storage/fs/unique_fd.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::path_exists;
using test::read_file;
using test::write_file;

namespace fs = std::filesystem;

std::string retained_ref(int n) { return fmt::format("slot-{:012}", n); }

std::vector<std::string> refs(std::initializer_list<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers) out.push_back(retained_ref(n));
  return out;
}

class RetentionTest : public test::PoolTest {
 protected:
  void capture() {
    auto record = capture_owned_paths_backup(product_descriptor(), pool, target, {}, inputs());
    ASSERT_TRUE(record) << record.error().display();
  }
  void hold(int n, std::string_view reason = "kept") {
    auto held = hold_slot(product_descriptor(), pool.path, retained_ref(n), reason);
    ASSERT_TRUE(held && *held) << retained_ref(n);
  }
  void release(int n) {
    auto released = release_slot(pool.path, retained_ref(n));
    ASSERT_TRUE(released && *released) << retained_ref(n);
  }
  // The listed reason of a slot, and the held slots, read as the commands
  // read them: beneath the pool held from the control directory.
  std::optional<std::string> hold_reason(int n) const {
    auto reason = find_hold_reason_at(product_descriptor(), held_pool().get(), pool.path, retained_ref(n));
    EXPECT_TRUE(reason) << reason.error().display();
    return reason ? *reason : std::nullopt;
  }
};

TEST_F(RetentionTest, KeepsTenUnheldSlotsAcrossManyCaptures) {
  incomplete_slot(retained_ref(0));  // older than every completed slot, and never pruned
  for (int i = 0; i < 10; ++i) capture();
  EXPECT_EQ(slot_names(), refs({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  capture();
  EXPECT_EQ(slot_names(), refs({0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  // Held slots are neither counted nor removed, the oldest of all included.
  hold(2);
  hold(3);
  hold(5);
  for (int i = 0; i < 3; ++i) capture();
  EXPECT_EQ(slot_names(), refs({0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  capture();
  EXPECT_EQ(slot_names(), refs({0, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));

  // Releasing removes nothing by itself; the next capture prunes back to ten.
  release(2);
  release(3);
  release(5);
  EXPECT_EQ(slot_names().size(), 14u);
  capture();
  EXPECT_EQ(slot_names(), refs({0, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

TEST_F(RetentionTest, ARestoreSourceIsSparedByItsOwnCapture) {
  for (int i = 0; i < 10; ++i) capture();
  // The oldest is the source a restore reads after capturing: it stays, and
  // is not counted, as if held.
  ASSERT_TRUE(capture_owned_paths_backup(product_descriptor(), pool, target, {}, inputs(), BackupRef(retained_ref(1))));
  EXPECT_EQ(slot_names(), refs({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  capture();
  EXPECT_EQ(slot_names(), refs({3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST_F(RetentionTest, ALinkNamedLikeASlotIsNeverFollowed) {
  // A completed slot's tree outside the pool, reached through a link.
  const std::string outside = in_target("outside");
  write_file(outside + "/payload/precious", "keep me");
  completed_slot(retained_ref(1));
  fs::rename(in_pool(retained_ref(1)) + "/slot.json", outside + "/slot.json");
  fs::remove_all(in_pool(retained_ref(1)));
  fs::create_directory_symlink(outside, in_pool(retained_ref(1)));

  // Listing, and so every capture's pruning, refuses it, and so do hold and
  // release.
  const std::string linked = "integrity_mismatch: " + in_pool(retained_ref(1)) +
                             " is a symbolic link, and the provider's own storage is never reached through one";
  EXPECT_EQ(list_completed_slots(product_descriptor(), pool.path).error().display(),
            linked + "; run recover-operation --target " + target + " --json to move the slot aside");
  EXPECT_EQ(hold_slot(product_descriptor(), pool.path, retained_ref(1), "x").error().display(), linked);
  EXPECT_FALSE(path_exists(outside + "/HELD"));
  EXPECT_EQ(release_slot(pool.path, retained_ref(1)).error().display(), linked);

  // Recovery moves the link itself aside; what it points at stays as it was.
  auto moved = set_aside_unusable_slots(product_descriptor(), pool.path);
  ASSERT_TRUE(moved) << moved.error().display();
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].moved_to, in_pool("incomplete/" + retained_ref(1) + "-0"));
  EXPECT_TRUE(fs::is_symlink(in_pool("incomplete/" + retained_ref(1) + "-0")));
  EXPECT_EQ(read_file(outside + "/payload/precious"), "keep me");
  EXPECT_TRUE(path_exists(outside + "/slot.json"));
  for (int i = 0; i < 11; ++i) capture();
  EXPECT_EQ(read_file(outside + "/payload/precious"), "keep me");
}

TEST_F(RetentionTest, HoldNeverWritesThroughALinkedControlDirectory) {
  completed_slot(retained_ref(1));
  const std::string moved = in_target("../control-elsewhere");
  fs::rename(control, moved);
  fs::create_directory_symlink(moved, control);
  auto held = hold_slot(product_descriptor(), pool.path, retained_ref(1), "kept");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().display(), "integrity_mismatch: " + control +
                                        " is a symbolic link, and the provider's own storage is never reached through "
                                        "one");
  EXPECT_FALSE(path_exists(moved + "/backups/" + retained_ref(1) + "/HELD"));
}

TEST_F(RetentionTest, HoldAndRelease) {
  completed_slot(retained_ref(1));
  completed_slot(retained_ref(2));

  // The first reason stays; a reason of blanks is stored as given and listed
  // as the default.
  EXPECT_TRUE(*hold_slot(product_descriptor(), pool.path, retained_ref(1), " \t\u3000 "));
  EXPECT_EQ(read_file(in_pool(retained_ref(1)) + "/HELD"), " \t\u3000 ");
  EXPECT_FALSE(*hold_slot(product_descriptor(), pool.path, retained_ref(1), "second"));
  EXPECT_EQ(hold_reason(1), "no reason recorded");
  EXPECT_TRUE(*hold_slot(product_descriptor(), pool.path, retained_ref(2), "\n release train \n"));
  auto held = list_held_slots_at(product_descriptor(), held_pool().get(), pool.path);
  ASSERT_TRUE(held) << held.error().display();
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ((*held)[0].backup_ref, retained_ref(2));
  EXPECT_EQ((*held)[0].reason, "release train");
  EXPECT_EQ(hold_reason(3), std::nullopt);

  EXPECT_TRUE(*release_slot(pool.path, retained_ref(2)));
  EXPECT_FALSE(path_exists(in_pool(retained_ref(2)) + "/HELD"));
  EXPECT_FALSE(*release_slot(pool.path, retained_ref(2)));
  EXPECT_EQ(hold_reason(2), std::nullopt);

  // A marker that is not UTF-8 is no listed hold, and hold replaces it.
  write_file(in_pool(retained_ref(2)) + "/HELD", "\xff\xfe");
  EXPECT_EQ(hold_reason(2), std::nullopt);
  EXPECT_TRUE(*hold_slot(product_descriptor(), pool.path, retained_ref(2), "now"));
  EXPECT_EQ(read_file(in_pool(retained_ref(2)) + "/HELD"), "now");
}

TEST_F(RetentionTest, HoldAndReleaseNeverCreateASlot) {
  completed_slot(retained_ref(1));
  incomplete_slot(retained_ref(2));
  for (int n : {2, 9}) {
    auto held = hold_slot(product_descriptor(), pool.path, retained_ref(n), "why");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().display(), fmt::format("invalid_target: {} is not a completed slot in this pool", retained_ref(n)));
    EXPECT_FALSE(*release_slot(pool.path, retained_ref(n)));
  }
  EXPECT_FALSE(path_exists(in_pool(retained_ref(9))));
  EXPECT_FALSE(path_exists(in_pool(retained_ref(2)) + "/HELD"));
}

TEST_F(RetentionTest, MarkerThatIsNotUtf8StillProtectsFromPruning) {
  for (int i = 0; i < 10; ++i) capture();
  write_file(in_pool(retained_ref(1)) + "/HELD", "\xff");
  capture();
  EXPECT_TRUE(path_exists(in_pool(retained_ref(1))));
  EXPECT_EQ(slot_names().size(), 11u);
}

TEST_F(RetentionTest, ADirectoryAtTheMarkerHoldsNothingAndSaysSo) {
  for (int i = 0; i < 10; ++i) capture();
  const std::string marker = in_pool(retained_ref(1)) + "/HELD";
  fs::create_directories(marker + "/mine");
  const std::string note = marker +
                           ": Is a directory; it is not a regular file, so slot-000000000001 is not held and retention "
                           "may reclaim it; move it away and hold the slot to keep it: hold --backup "
                           "slot-000000000001 --target /t";
  auto released = release_slot(pool.path, retained_ref(1));
  ASSERT_FALSE(released);
  EXPECT_EQ(unusable_marker_note(pool.path, retained_ref(1), released.error(), "/t"), std::optional(note));
  auto held = hold_slot(product_descriptor(), pool.path, retained_ref(1), "why");
  ASSERT_FALSE(held);
  EXPECT_EQ(unusable_marker_note(pool.path, retained_ref(1), held.error(), "/t"), std::optional(note));
  // As the note says, retention reclaims the slot, directory and all.
  capture();
  EXPECT_FALSE(path_exists(in_pool(retained_ref(1))));
  // A marker that holds, or none, is no such note.
  hold(2);
  EXPECT_FALSE(unusable_marker_note(pool.path, retained_ref(2), released.error(), "/t"));
  EXPECT_FALSE(unusable_marker_note(pool.path, retained_ref(3), released.error(), "/t"));
}

// The markers are read beneath the pool held open: a pool renamed away and
// another put at its name, with the same slots but other markers, is not
// what says which slots are held.
TEST_F(RetentionTest, HoldsAreReadBeneathTheHeldPool) {
  capture();
  capture();
  hold(1, "mine");
  const UniqueFd held(::open(pool.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  const std::string moved = pool.path + "-moved";
  fs::rename(pool.path, moved);
  fs::copy(moved, pool.path, fs::copy_options::recursive);
  fs::remove(in_pool(retained_ref(1)) + "/HELD");
  write_file(in_pool(retained_ref(2)) + "/HELD", "theirs");
  auto listed = list_held_slots_at(product_descriptor(), held.get(), pool.path);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().backup_ref, retained_ref(1));
  EXPECT_EQ(listed->front().reason, "mine");
  EXPECT_EQ(*find_hold_reason_at(product_descriptor(), held.get(), pool.path, retained_ref(2)), std::nullopt);

  // Released beneath the held pool too: the replacement's markers stay.
  const auto released = [&](int n) {
    auto r = release_slot_at(held.get(), pool.path, retained_ref(n));
    return r ? std::string(*r ? "released" : "none") : r.error().display();
  };
  EXPECT_EQ(released(2), "none");
  EXPECT_EQ(released(1), "released");
  EXPECT_FALSE(fs::exists(moved + "/" + retained_ref(1) + "/HELD"));
  EXPECT_TRUE(fs::exists(in_pool(retained_ref(2)) + "/HELD"));
  // A link at the slot's name in the held pool is refused, never followed.
  write_file(moved + "/" + retained_ref(2) + "/HELD", "kept");
  fs::rename(moved + "/" + retained_ref(2), moved + "/elsewhere");
  fs::create_directory_symlink(moved + "/elsewhere", moved + "/" + retained_ref(2));
  auto linked = release_slot_at(held.get(), pool.path, retained_ref(2));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, ErrorCode::integrity_mismatch);
  EXPECT_TRUE(fs::exists(moved + "/elsewhere/HELD"));
  // The slots are listed beneath the held pool as well: the link is the
  // held pool's unreadable slot, and the replacement's slots are not seen.
  incomplete_slot(retained_ref(3));
  auto unreadable = list_unreadable_slots_at(product_descriptor(), held.get(), pool.path);
  ASSERT_TRUE(unreadable) << unreadable.error().display();
  ASSERT_EQ(unreadable->size(), 1u);
  EXPECT_EQ(unreadable->front().path, in_pool(retained_ref(2)));
  EXPECT_EQ(unreadable->front().reason.code, ErrorCode::integrity_mismatch);
  EXPECT_EQ(*list_incomplete_slots_at(held.get(), pool.path), std::vector<std::string>{});
  EXPECT_EQ(list_completed_slots_at(product_descriptor(), held.get(), pool.path).error().code,
            ErrorCode::integrity_mismatch);
}

// hold places its marker beneath the pool it holds from the control
// directory down: a pool renamed away and a copy, or a link, put at its name
// never changes where the marker goes.
TEST_F(RetentionTest, HoldIsPlacedBeneathTheHeldPool) {
  capture();
  const UniqueFd control_fd(::open(control.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(control_fd);
  const std::string moved = pool.path + "-moved";
  for (const bool by_link : {true, false}) {
    SCOPED_TRACE(by_link ? "link" : "rename");
    auto held = hold_backup_pool(control_fd.get(), pool.path);
    ASSERT_TRUE(held && *held) << (held ? "absent" : held.error().display());
    fs::rename(pool.path, moved);
    if (by_link) fs::create_directory_symlink(moved, pool.path);
    else fs::copy(moved, pool.path, fs::copy_options::recursive);
    auto placed = hold_slot_at(product_descriptor(), (*held)->get(), pool.path, retained_ref(1), "mine");
    ASSERT_TRUE(placed) << placed.error().display();
    EXPECT_EQ(read_file(moved + "/" + retained_ref(1) + "/HELD"), "mine");
    if (!by_link) {
      EXPECT_FALSE(path_exists(in_pool(retained_ref(1)) + "/HELD"));
    }
    fs::remove_all(pool.path);
    fs::rename(moved, pool.path);
    fs::remove(in_pool(retained_ref(1)) + "/HELD");
  }
}

// The pool is held only where it stands as one beneath the control
// directory: none there holds nothing and is held by no slot.
TEST_F(RetentionTest, HoldingThePool) {
  capture();
  const UniqueFd control_fd(::open(control.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(control_fd);
  EXPECT_FALSE(*hold_backup_pool(-1, pool.path));
  fs::rename(pool.path, pool.path + "-moved");
  auto none = hold_backup_pool(control_fd.get(), pool.path);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  EXPECT_EQ(list_held_slots_at(product_descriptor(), -1, pool.path)->size(), 0u);
  EXPECT_EQ(hold_slot_at(product_descriptor(), -1, pool.path, retained_ref(1), "x").error().display(),
            "invalid_target: " + retained_ref(1) + " is not a completed slot in this pool");
  fs::create_directory_symlink(pool.path + "-moved", pool.path);
  EXPECT_EQ(hold_backup_pool(control_fd.get(), pool.path).error().display(),
            "integrity_mismatch: " + pool.path +
                " is a symbolic link, and the provider's own storage is never reached through one");
}

TEST_F(RetentionTest, BackupArgumentOfHoldAndRelease) {
  struct Case {
    std::optional<std::string> backup;
    std::string expected;  // the refusal, or the reference given back
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r = require_backup_ref_argument(product_descriptor(), pool.path, c.backup, "hold");
      EXPECT_EQ(r ? *r : r.error().display(), c.expected) << c.backup.value_or("(none)");
    }
  };
  check({{std::nullopt, "provider_unavailable: hold requires --backup <ref>, and this target has no backups"},
         {retained_ref(4), retained_ref(4)}});
  completed_slot(retained_ref(1));
  completed_slot(retained_ref(2));
  incomplete_slot(retained_ref(3));
  check({{std::nullopt, "provider_unavailable: hold requires --backup <ref>; this target holds slot-000000000002, "
                        "slot-000000000001"},
         {"slot-1", R"(provider_unavailable: slot-1 is not a backup reference: integrity_mismatch: "slot-1" is not a )"
                    R"(backup reference)"},
         {retained_ref(7), retained_ref(7)}});

  // A corrupt record fails the check, also when a reference is given.
  write_file(in_pool(retained_ref(5)) + "/slot.json", "{");
  auto corrupt = require_backup_ref_argument(product_descriptor(), pool.path, retained_ref(1), "release");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().display(), "provider_unavailable: " + in_pool(retained_ref(5)) +
                                          "/slot.json does not parse as a backup record; run recover-operation "
                                          "--target " + target + " --json to move the slot aside");
}

}  // namespace
}  // namespace tolo
