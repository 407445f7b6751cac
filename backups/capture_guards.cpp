#include "backups/capture_guards.hpp"

#include <algorithm>

#include "backups/slot_hold.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/tree/links.hpp"

namespace tolo {

ProtocolResult<void> refuse_linked_owned_paths(std::string_view target_root, const std::vector<std::string>& owned_paths,
                                               std::vector<EntryStatus>* examined, const WalkedLinks* walked) {
  std::vector<std::string> links;
  TOLO_TRY_PROTOCOL(collect_symlinks_under_each(target_root, owned_paths, links, examined, walked));
  if (links.empty()) return {};
  std::sort(links.begin(), links.end());
  std::string listed;
  for (const auto& link : links) {
    if (!listed.empty()) listed += ", ";
    listed += link;
  }
  return refuse(ReasonCode::unsupported_native_surface,
                "a backup captures content, and these owned paths are links rather than content: {}. Nothing has "
                "been changed. Replace them with what they point at, or move them out of the namespaces this "
                "provider owns.",
                listed);
}

ProtocolResult<RestoreSourceHold> hold_restore_source(const HarnessDescriptor& descriptor, const BackupPool& pool, std::string_view operation_id,
                                                      std::string_view source_ref, int pool_fd) {
  auto ref = TOLO_TRY_PROTOCOL(parse_backup_slot_ref(source_ref));
  const std::string reason = fmt::format("restore operation {}", operation_id);
  const bool placed = TOLO_TRY_PROTOCOL(pool_fd < 0 ? hold_slot(descriptor, pool.path, ref, reason)
                                                    : hold_slot_at(descriptor, pool_fd, pool.path, ref, reason));
  return RestoreSourceHold{std::move(ref), placed};
}

}  // namespace tolo
