/*
 * Builds a scratch target with an empty backup pool and puts completed or incomplete slots into it
 * for tests. The constructor fixes the paths, and the slot helpers and held_pool work from them.
 */
#include "backups/support/pool_fixture.hpp"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include "model/backup_ref.hpp"
#include "storage/digest/digest.hpp"

namespace tolo::test {

namespace fs = std::filesystem;

// Each path is derived from the one before it, so the order matters. The single create_directories
// call makes the whole chain.
PoolTest::PoolTest() {
  target = root_.at("target");
  control = target + "/.tolo-setup-system";
  pool = BackupPool{control + "/backups", 10};
  fs::create_directories(pool.path);
}

SlotRecordInputs PoolTest::inputs(std::string operation, std::string operation_id) {
  SlotRecordInputs in;
  in.operation = std::move(operation);
  in.operation_id = std::move(operation_id);
  in.target_identity_digest = "sha256:" + std::string(64, 'a');
  return in;
}

void PoolTest::completed_slot(std::string_view ref) const {
  fs::create_directories(in_pool(ref) + "/payload");
  write_file(in_pool(ref) + "/slot.json",
             *canonical_json(slot_record_to_json(new_slot_record(BackupRef(ref), inputs()))));
}

void PoolTest::incomplete_slot(std::string_view ref) const { fs::create_directories(in_pool(ref) + "/payload"); }

std::vector<std::string> PoolTest::slot_names() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(pool.path)) {
    std::string name = entry.path().filename().string();
    if (is_backup_slot_ref(name)) names.push_back(name);
  }
  // Directory iteration has no defined order, so tests can compare the names only after sorting.
  std::sort(names.begin(), names.end());
  return names;
}

// An empty descriptor without a test failure means the control directory could not be opened or no
// pool was found. An error from hold_backup_pool also fails the test.
UniqueFd PoolTest::held_pool() const {
  const UniqueFd control_fd(::open(control.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!control_fd) return UniqueFd{};
  auto held = hold_backup_pool(control_fd.get(), pool.path);
  if (!held) {
    ADD_FAILURE() << held.error().display();
    return UniqueFd{};
  }
  return *held ? std::move(**held) : UniqueFd{};
}

}  // namespace tolo::test
