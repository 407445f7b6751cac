// Capturing a native snapshot and checking a tree against one.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "home/native/native_snapshot.hpp"
#include "home/native/snapshot_errors.hpp"
#include "home/provider_state/durable_path.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/tree/file_digest.hpp"

namespace tolo {

namespace {

// std::unique drops only neighbouring duplicates, so the sort has to come first: {b, a, b} becomes
// {a, b, b}, then {a, b}.
void sort_unique(std::vector<std::string>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// Every look is a link-free walk (storage/fs/link_free.hpp): a payload
// is read beneath the slot and pool its command holds, never by a path
// resolved again, and no link on the way is followed.
Result<DigestText> digest_member(const std::string& full) {
  // The parent is opened first and the file is then looked up by name beneath that descriptor.
  // O_PATH is enough for this and needs no read permission on the directory.
  const std::string name(file_name(full).value_or(""));
  auto dir = open_link_free(parent_path(full).value_or("."), O_PATH | O_DIRECTORY);
  if (!dir) return fail_errno(ErrorCode::state_unavailable, dir.error().value(), "cannot open {}", full);
  auto digest = detail::digest_content_at(dir->get(), name, false, full);
  if (!digest) return std::unexpected(std::move(digest.error().error));
  return std::move(*digest);
}

// Fills the entries of the snapshot it is given, one root at a time. The excluded list is read
// from that same snapshot, so it must be complete before the first walk. Home and snapshot are
// borrowed and must outlive this object.
class SnapshotCapture {
 public:
  SnapshotCapture(std::string_view home, NativeSnapshot& out) : home_(home), out_(out) {}

  // Refuses a symbolic link on the way from the home to the root; the walk
  // ends at the first component that does not exist.
  Result<void> walk_root(std::string_view root) {
    // The prefix grows by one component per turn: root `a/b/c` is checked as `a`, `a/b` and
    // `a/b/c`, so a root that is itself a link is refused too.
    std::string prefix;
    for (auto piece : path_components(root)) {
      prefix = prefix.empty() ? std::string(piece) : join_path(prefix, piece);
      const std::string full = join_path(home_, prefix);
      auto st = stat_link_free(full);
      if (!st) {
        // Nothing can exist below a missing component, so this is success; capture_entry then
        // meets the same ENOENT and records nothing.
        if (st.error().value() == ENOENT) return {};
        return fail(snapshot_access_error(full, st.error().value()));
      }
      if (S_ISLNK(st->st_mode)) return fail(ErrorCode::integrity_mismatch, "native snapshot refuses symbolic links");
    }
    return {};
  }

  // Records one entry and recurses into directories. The exclusion test comes before any look at
  // the disk, so a link or special file at an excluded path does not make the capture fail.
  Result<void> capture_entry(const std::string& rel) {
    if (is_excluded(rel)) return {};
    const std::string full = join_path(home_, rel);
    auto looked = stat_link_free(full);
    if (!looked) {
      // Covers a missing root, and also a name that vanished after its directory was listed.
      if (looked.error().value() == ENOENT) return {};
      return fail(snapshot_access_error(full, looked.error().value()));
    }
    const struct stat& st = *looked;
    // Drops the file type bits but keeps set-uid, set-gid and sticky along with the rwx bits:
    // 0100644 becomes 0644.
    const auto permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) {
      auto digest = TOLO_TRY(digest_member(full));
      out_.entries.insert_or_assign(rel, NativeSnapshot::Member{std::move(digest), permissions});
      return {};
    }
    if (!S_ISDIR(st.st_mode))
      return fail(ErrorCode::integrity_mismatch, "native snapshot refuses unsupported entry {}", lossy_utf8(rel));

    // With `a/cache` excluded, `a` gets no entry while `a/x` still does. The mode of `a` is
    // therefore neither compared nor restored, and apply_native_snapshot does not try to remove
    // `a`.
    if (!has_excluded_below(rel)) out_.entries.insert_or_assign(rel, NativeSnapshot::Member{std::nullopt, permissions});
    auto names = list_link_free_directory(full);
    if (!names) return fail(snapshot_access_error(full, names.error().failure.err));
    for (const auto& name : *names) {
      // The name becomes part of an entry key that is later written as JSON text.
      if (!is_valid_utf8(name)) return fail(ErrorCode::integrity_mismatch, "native snapshot member name is not UTF-8");
      // A single bad name fails the whole capture instead of being skipped: a file called `x\y` is
      // refused for its backslash.
      TOLO_TRY_VOID(check_durable_relative_path(name));
      TOLO_TRY_VOID(capture_entry(rel + "/" + name));
    }
    return {};
  }

 private:
  bool is_excluded(std::string_view rel) const {
    return std::any_of(out_.excluded.begin(), out_.excluded.end(),
                       [&](const std::string& ex) { return path_at_or_below(rel, ex); });
  }
  // The arguments run the other way round from is_excluded: here the excluded path lies beneath
  // `rel`.
  bool has_excluded_below(std::string_view rel) const {
    return std::any_of(out_.excluded.begin(), out_.excluded.end(),
                       [&](const std::string& ex) { return path_below(ex, rel); });
  }

  std::string_view home_;
  NativeSnapshot& out_;
};

}  // namespace

ProviderError snapshot_access_error(std::string_view path, int err) {
  return ProviderError{ErrorCode::state_unavailable,
                       fmt::format("cannot access native snapshot member {}", lossy_utf8(path)), errno_text(err)};
}

// Every path is checked before the disk is touched. The exclusions are then sorted and the roots
// reduced, since the walk relies on both lists being final.
Result<NativeSnapshot> capture_native_snapshot(std::string_view home, const std::vector<std::string>& roots,
                                               const std::vector<std::string>& excluded) {
  for (const auto& root : roots) TOLO_TRY_VOID(check_durable_relative_path(root));
  for (const auto& ex : excluded) TOLO_TRY_VOID(check_durable_relative_path(ex));

  std::vector<std::string> sorted_roots = roots;
  NativeSnapshot snapshot;
  snapshot.excluded = excluded;
  sort_unique(sorted_roots);
  sort_unique(snapshot.excluded);
  for (const auto& root : sorted_roots) {
    // Compares with every root, not just the previous one, because a parent and its child need not
    // be neighbours after sorting: `a`, `a-b`, `a/b` is bytewise order, as `-` sorts before `/`.
    // Here `a/b` is dropped and `a-b` stays.
    bool below_root = std::any_of(sorted_roots.begin(), sorted_roots.end(),
                                  [&](const std::string& other) { return path_below(root, other); });
    bool excluded_root = std::any_of(snapshot.excluded.begin(), snapshot.excluded.end(),
                                     [&](const std::string& ex) { return path_at_or_below(root, ex); });
    if (!below_root && !excluded_root) snapshot.roots.push_back(root);
  }

  SnapshotCapture capture(home, snapshot);
  for (const auto& root : snapshot.roots) {
    TOLO_TRY_VOID(capture.walk_root(root));
    TOLO_TRY_VOID(capture.capture_entry(root));
  }
  return snapshot;
}

// Reads and hashes the whole tree again. The stored lists pass through the same sorting and
// reduction, so a decoded snapshot with roots {b, a} cannot match: the fresh capture holds {a, b}.
Result<void> check_snapshot_inventory(const NativeSnapshot& snapshot, std::string_view root) {
  auto fresh = TOLO_TRY(capture_native_snapshot(root, snapshot.roots, snapshot.excluded));
  fresh.base_root = snapshot.base_root;
  if (fresh.roots != snapshot.roots || fresh.excluded != snapshot.excluded || fresh.entries != snapshot.entries)
    return fail(ErrorCode::integrity_mismatch, "native snapshot inventory does not match");
  return {};
}

}  // namespace tolo
