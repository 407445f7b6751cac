#include "backups/support/pool_fixture.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "backups/backup_ref.hpp"
#include "storage/digest/digest.hpp"

namespace tolo::testing {

namespace fs = std::filesystem;

PoolTest::PoolTest() {
  std::string tmpl = (fs::temp_directory_path() / "tolo-backups-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = fs::canonical(tmpl).string();
  target = root_ + "/target";
  control = target + "/.tolo-setup-system";
  pool = BackupPool{control + "/backups", 10};
  fs::create_directories(pool.path);
}

PoolTest::~PoolTest() {
  // Read-only directories left by a test must not stop the cleanup.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

void PoolTest::write(const std::string& path, std::string_view content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

std::string PoolTest::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool PoolTest::exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t PoolTest::mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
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
  write(in_pool(ref) + "/slot.json", *canonical_json(slot_record_to_json(new_slot_record(BackupRef(ref), inputs()))));
}

void PoolTest::incomplete_slot(std::string_view ref) const { fs::create_directories(in_pool(ref) + "/payload"); }

std::vector<std::string> PoolTest::slot_names() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(pool.path)) {
    std::string name = entry.path().filename().string();
    if (is_backup_slot_ref(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tolo::testing
