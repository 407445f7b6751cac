#include "backups/pool_location.hpp"

#include "harness-runtime/src/facts/harness_descriptor.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

Result<ResolvedTarget> resolve(std::string_view target) {
  return resolve_target_directory(target, product_descriptor().control_directory);
}

}  // namespace

ProtocolResult<PoolLocation> prepare_control_storage(std::string_view target) {
  auto resolved = TOLO_TRY_PROTOCOL(resolve(target));
  auto control = TOLO_TRY_PROTOCOL(ensure_private_directory(resolved));
  auto pool = TOLO_TRY_PROTOCOL(create_backup_pool(control));
  return PoolLocation{std::move(resolved), std::move(control), std::move(pool)};
}

ProtocolResult<PoolLocation> locate_backup_pool(std::string_view target) {
  auto resolved = TOLO_TRY_PROTOCOL(resolve(target));
  std::string control = resolved.control_directory();
  BackupPool pool{join_path(control, kBackupPoolName), kRetentionBound};
  return PoolLocation{std::move(resolved), std::move(control), std::move(pool)};
}

ProtocolResult<PoolLocation> locate_backup_pool_for_planning(std::string_view target) {
  return locate_backup_pool(target);
}

}  // namespace tolo
