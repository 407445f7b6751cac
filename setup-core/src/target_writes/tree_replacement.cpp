#include "setup-core/src/target_writes/tree_replacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "home/provider_state/recorded_paths.hpp"
#include "home/written_fields/declared_file.hpp"
#include "home/written_fields/target_files.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/tree/copy_tree.hpp"
#include "storage/tree/walk_relative.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

namespace {

// The top-level names of the source tree, in listing order.
Result<std::vector<std::string>> list_source(std::string_view source) {
  auto names = list_directory_names(source, /*follow_link=*/true);
  if (!names) {
    const ListingFailure& f = names.error();
    if (f.while_reading)
      return fail_call(ErrorCode::state_unavailable, f.failure.err, "cannot read an entry of {}", source);
    return fail_errno(ErrorCode::state_unavailable, f.failure.err, "cannot list {}", source);
  }
  return std::move(*names);
}

}  // namespace

ProtocolResult<std::vector<std::string>> replace_tree_contents(const HarnessDescriptor& descriptor,
                                                               const ResolvedTarget& target,
                                                               std::string_view source,
                                                               const std::vector<std::string>& recorded,
                                                               bool structured, std::vector<std::string>* left) {
  const std::string& root = target.canonical_path;
  const auto unproven = unproven_paths(TOLO_TRY(read_written_fields(descriptor, root)));
  // What stays as it is, by its path under the root, sorted.
  std::vector<std::string> kept_whole;
  for (const auto& path : recorded) {
    if (unproven.contains(path)) {
      TOLO_TRY_VOID(forget_written_fields(descriptor, root, path));
      // A restore puts back what its source holds, as for every file (the
      // live one was captured first); one its source does not hold stays.
      struct stat held {};
      if (!structured && stat_held_path(join_path(source, path), held, false) == 0) continue;
      if (left) left->push_back(path);
      if (!structured) kept_whole.push_back(join_path(root, path));
      continue;
    }
    TOLO_TRY_VOID(withdraw_written_path(descriptor, root, path, structured));
  }
  std::sort(kept_whole.begin(), kept_whole.end());

  const std::vector<std::string> names = TOLO_TRY_PROTOCOL(list_source(source));
  std::vector<std::string> written;
  for (const auto& name : names) {
    const std::string from = join_path(source, name);
    if (!is_valid_utf8(name))
      return refuse(ReasonCode::provider_unavailable, "{} has a name this kernel cannot represent", lossy_utf8(from));
    // Nothing is copied through a link: a backup payload or a setup tree
    // holding one would bring in content from elsewhere.
    struct stat st {};
    const bool seen = stat_held_path(from, st, false) == 0;
    if (seen && S_ISLNK(st.st_mode))
      return refuse(ReasonCode::digest_mismatch, "{} is a symbolic link and is not read through", lossy_utf8(from));
    if (seen && S_ISDIR(st.st_mode)) {
      TOLO_TRY_PROTOCOL(copy_tree(from, join_path(root, name), CopyInto::replace, kept_whole));
      for (std::string& below : TOLO_TRY(walk_tree_relative(from, name)))
        if (!std::binary_search(kept_whole.begin(), kept_whole.end(), join_path(root, below)))
          written.push_back(std::move(below));
      continue;
    }
    if (std::binary_search(kept_whole.begin(), kept_whole.end(), join_path(root, name))) continue;
    auto bytes = read_bounded_regular_file(from, descriptor.max_bytes, FinalLink::refuse);
    if (!bytes) return std::unexpected(to_protocol_error(cannot_read_file_error(from, bytes.error())));
    if (auto made = create_directory_all(root); !made)
      return std::unexpected(to_protocol_error(cannot_create_error(root, made.error().value())));
    // A restore gives a file back with the permission bits it was captured
    // with: a settings file the user kept private stays private.
    DeclaredWrite how;
    if (!structured && seen && S_ISREG(st.st_mode)) how.mode = st.st_mode & 0777;
    TOLO_TRY_VOID(write_declared_file(descriptor, root, name, *bytes, structured, how));
    written.push_back(name);
  }
  std::sort(written.begin(), written.end());
  return written;
}

}  // namespace tolo
