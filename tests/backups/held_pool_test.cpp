#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backups/backup_pool.hpp"
#include "backups/capture.hpp"
#include "backups/completed_slots.hpp"
#include "backups/restore_source.hpp"
#include "backups/retention.hpp"
#include "backups/slot_hold.hpp"
#include "backups/support/pool_fixture.hpp"
#include "home/native/native_file_set.hpp"
#include "home/native/native_snapshot.hpp"
#include "storage/fs/held_root.hpp"
#include "storage/fs/link_free.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::path_exists;
using test::read_file;
using test::write_file;

namespace fs = std::filesystem;

std::string ref(int n) { return fmt::format("slot-{:012}", n); }

// A pool (or a slot) held as a command holds it, then renamed away and a
// decoy with plausible content put at its name: what each operation reads,
// writes or removes is the held one, and the decoy is left as it was.
class HeldPoolTest : public test::PoolTest {
 protected:
  HeldPoolTest() { write_file(in_target("notes.md"), "held"); }

  void capture() {
    auto record = capture_owned_paths_backup(product_descriptor(), pool, target, {"notes.md"}, inputs());
    ASSERT_TRUE(record) << record.error().display();
  }

  // Holds `path`, moves it to `path`-moved and copies it back as the decoy,
  // whose files named `notes.md` then read "decoy". The held directory
  // stays reachable at the returned path.
  std::string swap_for_decoy(const std::string& path) {
    auto held = hold_root(path);
    EXPECT_TRUE(held);
    if (held) held_.emplace(std::move(*held));
    const std::string moved = path + "-moved";
    fs::rename(path, moved);
    fs::copy(moved, path, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(path))
      if (entry.path().filename() == "notes.md") write_file(entry.path().string(), "decoy");
    return moved;
  }

  std::optional<HeldRoot> held_;
};

TEST_F(HeldPoolTest, TheRestoreSourceIsChosenAndReadInTheHeldPoolAndSlot) {
  capture();
  const std::string moved = swap_for_decoy(pool.path);
  // A newer slot in the decoy is never the one chosen.
  fs::copy(pool.path + "/" + ref(1), pool.path + "/" + ref(2), fs::copy_options::recursive);
  auto chosen = select_restore_backup(product_descriptor(), pool.path, std::nullopt);
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->backup_ref, ref(1));

  // The slot, held once chosen, is the one its payload is read from, also
  // when another takes its name in the held pool before the payload is
  // opened.
  const std::optional<HeldRoot> slot = hold_slot_directory(pool.path, chosen->backup_ref);
  ASSERT_TRUE(slot);
  fs::rename(moved + "/" + ref(1), moved + "/chosen");
  fs::copy(pool.path + "/" + ref(1), moved + "/" + ref(1), fs::copy_options::recursive);
  auto payload = open_completed_slot_payload(product_descriptor(), pool.path, ref(1));
  ASSERT_TRUE(payload) << payload.error().display();
  EXPECT_EQ(read_link_free_file(*payload + "/notes.md", 64).value(), "held");
}

// Retention, release and hold act on the held pool's slots and markers.
TEST_F(HeldPoolTest, MarkersAndPruningStayInTheHeldPool) {
  for (int i = 0; i < 3; ++i) capture();
  ASSERT_TRUE(*hold_slot(product_descriptor(), pool.path, ref(1), "kept"));
  const std::string moved = swap_for_decoy(pool.path);

  const struct {
    const char* name;
    std::function<void()> act;
    std::function<void()> check;
  } cases[] = {
      {"release",
       [&] { ASSERT_TRUE(*release_slot(pool.path, BackupRef(ref(1)))); },
       [&] {
         EXPECT_FALSE(path_exists(moved + "/" + ref(1) + "/HELD"));
         EXPECT_EQ(read_file(pool.path + "/" + ref(1) + "/HELD"), "kept");
       }},
      {"hold",
       [&] { ASSERT_TRUE(*hold_slot(product_descriptor(), pool.path, ref(2), "mine")); },
       [&] {
         EXPECT_EQ(read_file(moved + "/" + ref(2) + "/HELD"), "mine");
         EXPECT_FALSE(path_exists(pool.path + "/" + ref(2) + "/HELD"));
       }},
      {"prune",
       [&] { ASSERT_TRUE(prune_pool(product_descriptor(), BackupPool{pool.path, 1})); },
       [&] {
         EXPECT_FALSE(path_exists(moved + "/" + ref(1)));
         EXPECT_TRUE(path_exists(moved + "/" + ref(2)));  // held by the case above
         EXPECT_TRUE(path_exists(moved + "/" + ref(3)));
         for (int n : {1, 2, 3}) EXPECT_TRUE(path_exists(pool.path + "/" + ref(n))) << n;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    c.check();
  }
  const auto listed = list_completed_slots(product_descriptor(), pool.path);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

// A native capture makes, fills, marks and completes its slot in the held
// pool; the payload of a slot held while it is filled goes whole into it.
TEST_F(HeldPoolTest, ANativeSlotIsOneDirectoryInTheHeldPool) {
  write_file(in_target("skills/a/SKILL.md"), "# a\n");
  auto captured = capture_native_file_set(product_descriptor(), target, std::nullopt);
  ASSERT_TRUE(captured) << captured.error().message;
  ASSERT_FALSE(captured->snapshot.entries.empty());
  const std::string moved = swap_for_decoy(pool.path);
  fs::remove_all(pool.path);
  fs::create_directories(pool.path);
  auto slot = capture_native_backup(product_descriptor(), pool, captured->home, captured->snapshot, inputs());
  ASSERT_TRUE(slot) << slot.error().display();
  for (const char* entry : {"payload/skills/a/SKILL.md", "HELD", "slot.json"})
    EXPECT_TRUE(path_exists(moved + "/" + ref(1) + "/" + entry)) << entry;
  EXPECT_TRUE(fs::is_empty(pool.path));

  // The slot held, renamed away and another put at its name: the members
  // are copied into the held one only.
  fs::create_directories(moved + "/" + ref(2));
  const std::optional<HeldRoot> held_slot = hold_slot_directory(pool.path, ref(2));
  ASSERT_TRUE(held_slot);
  fs::rename(moved + "/" + ref(2), moved + "/filled");
  fs::create_directories(moved + "/" + ref(2));
  ASSERT_TRUE(copy_snapshot_members(captured->snapshot, captured->home, pool.path + "/" + ref(2) + "/payload"));
  EXPECT_EQ(read_file(moved + "/filled/payload/skills/a/SKILL.md"), "# a\n");
  EXPECT_TRUE(fs::is_empty(moved + "/" + ref(2)));
}

}  // namespace
}  // namespace tolo
