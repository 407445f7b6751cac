/*
 * Clears the recorded files out of a target, then puts the surviving ones in place; the withdrawal
 * comes first because its result decides which surviving files may be written.
 */
#include "setup-core/src/target_writes/surviving_files.hpp"

#include <algorithm>

#include "home/written_fields/declared_files.hpp"
#include "home/written_fields/target_files.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/fs/link_check.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

ProtocolResult<std::vector<std::string>> set_written_modes(const HarnessDescriptor& descriptor,
                                                           const ResolvedTarget& target,
                                                           const std::vector<std::string>& recorded,
                                                           const DeclaredFileSet& surviving) {
  const std::string& root = target.canonical_path;
  const std::vector<std::string> left = TOLO_TRY(withdraw_recorded_written_paths(descriptor, root, recorded));
  for (const auto& [path, file] : surviving) {
    // `left` is in recorded order, not sorted, so a binary search could miss a path here.
    if (std::find(left.begin(), left.end(), path) != left.end()) continue;
    const std::string full = TOLO_TRY_PROTOCOL(confined_target_path(root, path));
    // Only the directories above the file are checked: a link at the final name is replaced, not
    // followed.
    if (auto parent = parent_path(full)) TOLO_TRY_PROTOCOL(check_path_without_symlinks(root, *parent));
    TOLO_TRY_PROTOCOL(replace_file_atomically(full, file.bytes));
    // Set after the replacement, which puts a new file at the path; a mode set before it would be
    // lost with the old one.
    TOLO_TRY_PROTOCOL(set_file_mode(root, full, file.mode));
  }
  return left;
}

}  // namespace tolo
