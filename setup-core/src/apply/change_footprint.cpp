/*
 * Works out, without writing to the target, which files a change will write and what stands in
 * their way. The caller passes the list from change_footprint to paths_created_by, for the
 * journal, and for some kinds to paths_overwritten_by, which widens the inventory to capture;
 * prior_contents_of then digests what stands at that inventory. All of it must run before the
 * effect and under the same target lock, since the answers describe the target as it was.
 */
#include "setup-core/src/apply/change_footprint.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "model/identity_exclusions.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/target_writes/setup_payload.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_parents.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/tree/tree_digest.hpp"
#include "storage/tree/tree_entry.hpp"
#include "storage/tree/walk_relative.hpp"

namespace tolo {

namespace {

ProviderError cannot_stat(std::string_view path, int err) {
  ProviderError error{ErrorCode::state_unavailable, fmt::format("cannot stat {}: {}", lossy_utf8(path), errno_text(err)),
                      errno_text(err)};
  error.failed_call = {err};
  return error;
}

void sort_unique(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

std::vector<std::string> declared_paths(const DeclaredFileSet& files) {
  std::vector<std::string> paths;
  for (const auto& [path, file] : files) paths.push_back(path);
  return paths;
}

}  // namespace

ProtocolResult<std::vector<std::string>> payload_file_paths(std::string_view payload) {
  auto names = list_link_free_directory(payload);
  // ELOOP marks the payload directory itself as a link, which is answered as a link error and not
  // as a failed listing.
  if (!names && names.error().failure.err == ELOOP)
    return std::unexpected(to_protocol_error(storage_link_error(payload)));
  if (!names)
    return std::unexpected(to_protocol_error(ProviderError{
        ErrorCode::state_unavailable, fmt::format("cannot list {}", payload), names.error().failure.cause}));
  std::vector<std::string> files;
  for (const auto& name : *names) {
    if (!is_valid_utf8(name)) continue;  // the restore itself refuses it, before writing it
    const std::string entry = join_path(payload, name);
    const auto st = stat_link_free(entry);
    if (st && S_ISLNK(st->st_mode)) return std::unexpected(to_protocol_error(storage_link_error(entry)));
    if (st && S_ISDIR(st->st_mode)) {
      // The walk is given the directory's name too, so that its results are relative to the
      // payload: a file x in directory d is listed as d/x.
      auto below = TOLO_TRY(walk_storage_tree_relative(entry, name));
      files.insert(files.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    } else {
      // An entry whose status could not be read also lands here and is listed by its name.
      files.push_back(name);
    }
  }
  return files;
}

ProtocolResult<std::vector<std::string>> change_footprint(const HarnessDescriptor& descriptor, const ApplyKind& kind,
                                                          const std::optional<std::string>& restore_payload) {
  std::vector<std::string> paths;
  if (const auto* bundle = std::get_if<apply_kind::Bundle>(&kind)) {
    paths = declared_paths(bundle->bundle.files);
  } else if (const auto* surviving = std::get_if<apply_kind::RemoveWithEndStates>(&kind)) {
    paths = declared_paths(surviving->bundle.files);
  } else if (const auto* setup = std::get_if<apply_kind::SetupPayload>(&kind)) {
    // The check returns the payload's file list, so a bad payload is refused here, before the
    // capture. A setup without a payload adds no paths and is refused later, by
    // perform_apply_effect.
    if (setup->setup) paths = TOLO_TRY(check_setup_payload(descriptor, *setup->setup));
  } else if (std::holds_alternative<apply_kind::Restore>(kind)) {
    if (restore_payload) paths = TOLO_TRY(payload_file_paths(*restore_payload));
  } else if (const auto* patch = std::get_if<apply_kind::PatchInstructionRegion>(&kind)) {
    paths.push_back(patch->instruction_path);
  } else if (const auto* detach = std::get_if<apply_kind::DetachInstructionRegion>(&kind)) {
    paths.push_back(detach->instruction_path);
  }
  // Backup, Remove, Reset and Adopt match no branch and arrive here with an empty list.
  sort_unique(paths);
  return paths;
}

namespace {

// lstat beneath the target, each path looked at once: a footprint of
// thousands of files shares a few dozen directories.
class Looks {
 public:
  explicit Looks(std::string_view root) : root_(root) {}

  // 0 when the path is present (`*directory` says whether a directory),
  // or the errno of the look.
  int look(const std::string& relative, bool* directory) {
    // Only the first look at a path reaches the file system; later ones get the remembered answer,
    // even an error. A Looks object therefore must not be kept across a change to the target.
    auto [at, fresh] = seen_.try_emplace(relative);
    if (fresh) {
      struct stat st {};
      at->second.err = stat_held_path(join_path(root_, relative), st, false) == 0 ? 0 : errno;
      at->second.directory = at->second.err == 0 && S_ISDIR(st.st_mode);
    }
    if (directory) *directory = at->second.directory;
    return at->second.err;
  }

 private:
  struct Seen {
    int err = 0;
    bool directory = false;
  };
  std::string root_;
  std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace

std::vector<std::string> paths_created_by(std::string_view target_root, const std::vector<std::string>& footprint) {
  Looks looks(target_root);
  std::vector<std::string> created;
  for (const auto& path : footprint) {
    std::string prefix;
    for (std::string_view component : path_components(path)) {
      prefix = prefix.empty() ? std::string(component) : join_path(prefix, component);
      bool directory = false;
      if (const int err = looks.look(prefix, &directory); err != 0) {
        // Other errors, such as EACCES, do not prove that nothing stood there, so they end the
        // walk without recording a path that recovery would take away.
        if (err == ENOENT) created.push_back(prefix);
        break;
      }
      // Reached with a file or link in the way, or with the footprint file itself already
      // standing.
      if (!directory) break;
    }
  }
  sort_unique(created);
  return created;
}

std::vector<std::string> paths_overwritten_by(std::string_view target_root,
                                              const std::vector<std::string>& footprint) {
  Looks parents(target_root);
  std::vector<std::string> overwritten;
  for (const auto& path : footprint) {
    // Nothing stands beneath a parent that is missing; a parent looked at
    // once spares the look at each of its files.
    if (std::optional<std::string> parent = parent_path(path); parent && !parent->empty())
      if (parents.look(*parent, nullptr) == ENOENT) continue;
    struct stat st {};
    // A failed look leaves the path out, as does a directory. The result keeps the footprint's
    // order.
    if (stat_held_path(join_path(target_root, path), st, false) == 0 && !S_ISDIR(st.st_mode)) overwritten.push_back(path);
  }
  return overwritten;
}

ProtocolResult<std::map<std::string, std::string>> prior_contents_of(const HarnessDescriptor& descriptor,
                                                                     const ResolvedTarget& target,
                                                                     const std::vector<std::string>& paths,
                                                                     const DigestedFiles* observed) {
  const std::vector<std::string> exclusions = target_identity_exclusions(descriptor);
  std::map<std::string, std::string> prior;
  // A file the observation read is its own digest's one entry; the rest is
  // looked at, each through its directory held open, and digested.
  std::vector<std::string_view> looked;
  for (const auto& path : paths) {
    // The shortcut below builds a digest without applying the exclusions, so a path they could
    // affect, the control directory included, has to go through the full digest.
    const bool plain = is_strict_relative_path(path) && is_valid_utf8(path) && path != target.control_directory_name &&
                       std::find(exclusions.begin(), exclusions.end(), path) == exclusions.end();
    // The default iterator is only a placeholder for when no search was made; repeating `observed
    // && plain` in the condition keeps it from being compared with end().
    if (const auto seen = observed && plain ? observed->find(path) : DigestedFiles::const_iterator();
        observed && plain && seen != observed->end()) {
      // A one-entry tree of path, kind and content digest has to equal what digest_directory_tree
      // gives for the path alone; otherwise the journal's value would depend on which route
      // produced it.
      prior.emplace(path, digest_tree_entries({TreeEntry{
                              path, std::string(seen->second.executable ? kEntryExecutable : kEntryFile),
                              seen->second.digest}}));
      continue;
    }
    // These are views into `paths`, which outlives them.
    looked.push_back(path);
  }
  if (looked.empty()) return prior;
  const std::string& root = target.canonical_path;
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return std::unexpected(to_protocol_error(cannot_stat(root, errno)));
  const std::vector<EntryStatus> status = stat_each_beneath(root_fd.get(), root, looked, AT_SYMLINK_NOFOLLOW);
  for (std::size_t i = 0; i < looked.size(); ++i) {
    // A path left out of the map means that nothing stood there, so only ENOENT may be skipped;
    // any other error fails the whole call instead of passing for absence.
    if (status[i].err == ENOENT) continue;
    const std::string path(looked[i]);
    if (status[i].err != 0) return std::unexpected(to_protocol_error(cannot_stat(join_path(root, path), status[i].err)));
    prior.emplace(path, TOLO_TRY_PROTOCOL(digest_directory_tree(target, std::vector<std::string>{path}, exclusions)));
  }
  return prior;
}

}  // namespace tolo
