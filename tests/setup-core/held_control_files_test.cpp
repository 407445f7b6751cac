#include <gtest/gtest.h>
#include <fcntl.h>

#include <filesystem>
#include <optional>

#include "backups/completed_slots.hpp"
#include "backups/pool_location.hpp"
#include "backups/support/pool_fixture.hpp"
#include "setup-core/src/journal/held_control_files.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/lock/target_lock.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::path_exists;
using test::write_file;

namespace fs = std::filesystem;

class HeldControlFilesTest : public test::PoolTest {
 protected:
  PoolLocation location() const {
    return locate_backup_pool(ResolvedTarget{target, fs::path(control).filename().string()});
  }
  static Journal journal() {
    Journal j;
    j.operation_id = "op-decoy";
    j.operation = "install";
    j.plan_digest = "sha256:p";
    j.target_precondition_digest = "sha256:t";
    j.backup_ref = "slot-000000000001";
    return j;
  }
};

// Held from the root down, the control directory and the pool are what
// every walk beneath them reaches: one renamed away and a decoy with a
// journal, a slot and a lock put at its name is never read nor written, and
// the lock is taken in the held one. Let go, the paths are resolved again.
TEST_F(HeldControlFilesTest, WalksStayInTheHeldControlDirectoryAndPool) {
  completed_slot("slot-000000000002");
  const std::string moved = control + "-moved";
  {
    auto holding = hold_control_files(location());
    ASSERT_TRUE(holding) << holding.error().display();
    const HeldControlFiles held = std::move(*holding);
    ASSERT_TRUE(held.root && held.control && held.pool && held.control_root && held.pool_root);
    fs::rename(control, moved);
    fs::create_directories(pool.path);
    completed_slot("slot-000000000001");
    // Put in the decoy beneath it, its path never walked.
    const UniqueFd decoy(::open(control.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(publish_journal_at(journal(), decoy.get(), control));

    EXPECT_EQ(*read_journal(control), std::nullopt);
    auto listed = list_completed_slots(product_descriptor(), pool.path);
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().backup_ref, "slot-000000000002");
    {
      auto lock = acquire_target_lock_at(held.control_fd(), control);
      ASSERT_TRUE(lock) << lock.error().display();
      EXPECT_TRUE(path_exists(moved + "/target.lock"));
      EXPECT_FALSE(path_exists(control + "/target.lock"));
    }
  }
  auto journal_now = read_journal(control);
  ASSERT_TRUE(journal_now && *journal_now);
  EXPECT_EQ((*journal_now)->operation_id, "op-decoy");
}

// No control directory: nothing is held beneath the root, nothing refused.
TEST_F(HeldControlFilesTest, NothingStandingIsNoFailure) {
  fs::remove_all(control);
  auto holding = hold_control_files(location());
  ASSERT_TRUE(holding) << holding.error().display();
  EXPECT_TRUE(holding->root);
  EXPECT_EQ(holding->control_fd(), -1);
  EXPECT_EQ(holding->pool_fd(), -1);
}

}  // namespace
}  // namespace tolo
