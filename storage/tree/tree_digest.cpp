#include "storage/tree/tree_digest.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>

#include "platform/unicode.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/tree/file_digest.hpp"
#include "storage/tree/tree_entry.hpp"

namespace tolo {

namespace {

constexpr int kAttempts = 8;

// Other processes touching the tree cause transient failures: yield after
// the first, then sleep a millisecond after each of the next six.
void pause_after_failure(int failures) {
  if (failures == 1) {
    ::sched_yield();
    return;
  }
  const timespec one_ms{0, 1'000'000};
  ::clock_nanosleep(CLOCK_MONOTONIC, 0, &one_ms, nullptr);
}

// The entry `name` beneath `at_fd` (a relative path whose intermediate
// components resolve as usual) and how messages name it.
struct EntryRef {
  int at_fd;
  const std::string& name;
  const std::string& path;
};

// The entry's own status, none when it does not exist.
Result<std::optional<struct stat>> stat_entry_with_retry(const EntryRef& entry) {
  for (int attempt = 1;; ++attempt) {
    struct stat st {};
    if (::fstatat(entry.at_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional(st);
    const int err = errno;
    if (err == ENOENT) return std::optional<struct stat>();
    if (attempt == kAttempts) return fail_errno(ErrorCode::state_unavailable, err, "cannot stat {}", entry.path);
    pause_after_failure(attempt);
  }
}

std::string relative_child(const std::string& parent_rel, std::string_view name) {
  std::string rel = parent_rel;
  if (!rel.empty()) rel += '/';
  rel += lossy_utf8(name);
  return rel;
}

class TreeWalker {
 public:
  TreeWalker(const std::vector<std::string>& root_names, std::vector<TreeEntry>& entries)
      : root_names_(root_names), entries_(entries) {}

  // Appends the entry's TreeEntry; false when it vanished while captured.
  Result<bool> capture(const EntryRef& entry, const std::string& rel, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      entries_.push_back({rel, std::string(kEntryDirectory), ""});
      return true;
    }
    if (S_ISLNK(st.st_mode)) return capture_link(entry, rel);
    if (!S_ISREG(st.st_mode))
      return fail(ErrorCode::state_unavailable, "{} is not a regular file and is not read", entry.path);
    return capture_file(entry, rel, st);
  }

  // Walks the directory open at `dir_fd` (named `dir_path`, relative `rel`).
  Result<void> walk(int dir_fd, const std::string& dir_path, const std::string& rel, bool at_root) {
    auto listing = DirectoryListing::open(dir_fd);
    if (!listing) return fail_errno(ErrorCode::state_unavailable, listing.error().value(), "cannot list {}", dir_path);
    while (true) {
      auto next = listing->next();
      if (!next)
        return fail_errno(ErrorCode::state_unavailable, next.error().value(), "cannot read an entry of {}", dir_path);
      if (!*next) return {};
      const std::string& name = **next;
      if (is_staging_name(name)) continue;
      const std::string child_rel = relative_child(rel, name);
      if (at_root && std::find(root_names_.begin(), root_names_.end(), child_rel) != root_names_.end()) continue;
      const std::string child_path = join_path(dir_path, name);
      const EntryRef child{dir_fd, name, child_path};
      std::optional<struct stat> st = TOLO_TRY(stat_entry_with_retry(child));
      if (!st) continue;
      const bool recorded = TOLO_TRY(capture(child, child_rel, *st));
      if (recorded && S_ISDIR(st->st_mode)) TOLO_TRY_VOID(descend(child, child_rel));
    }
  }

  // Walks a directory entry that was just captured.
  Result<void> descend(const EntryRef& entry, const std::string& rel) {
    UniqueFd fd(::openat(entry.at_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_errno(ErrorCode::state_unavailable, errno, "cannot list {}", entry.path);
    return walk(fd.get(), entry.path, rel, false);
  }

 private:
  Result<bool> capture_link(const EntryRef& entry, const std::string& rel) {
    for (int attempt = 1;; ++attempt) {
      std::string target(4096, '\0');
      const ssize_t got = ::readlinkat(entry.at_fd, entry.name.c_str(), target.data(), target.size());
      if (got >= 0 && static_cast<std::size_t>(got) < target.size()) {
        target.resize(static_cast<std::size_t>(got));
        entries_.push_back({rel, std::string(kEntryLink), lossy_utf8(target)});
        return true;
      }
      const int err = got < 0 ? errno : ENAMETOOLONG;
      if (err == ENOENT) return false;
      if (attempt == kAttempts)
        return fail_errno(ErrorCode::state_unavailable, err, "cannot read link {}", entry.path);
      pause_after_failure(attempt);
    }
  }

  Result<bool> capture_file(const EntryRef& entry, const std::string& rel, const struct stat& st) {
    for (int attempt = 1;; ++attempt) {
      auto digest = detail::digest_content_at(entry.at_fd, entry.name, false, entry.path);
      if (digest) {
        const bool executable = (st.st_mode & 0111) != 0;
        entries_.push_back({rel, std::string(executable ? kEntryExecutable : kEntryFile), std::move(*digest)});
        return true;
      }
      // A file deleted while it is walked is left out, not reported.
      if (digest.error().err == ENOENT) return false;
      struct stat again {};
      if (::fstatat(entry.at_fd, entry.name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (attempt == kAttempts) return std::unexpected(std::move(digest.error().error));
      pause_after_failure(attempt);
    }
  }

  const std::vector<std::string>& root_names_;
  std::vector<TreeEntry>& entries_;
};

Result<UniqueFd> open_digest_root(std::string_view root) {
  const std::string owned(root);
  struct stat st {};
  if (::stat(owned.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(ErrorCode::invalid_target, "{} is not a directory", root);
  UniqueFd fd(::open(owned.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno(ErrorCode::state_unavailable, errno, "cannot list {}", root);
  return fd;
}

// Root names dropped, sorted by bytes, duplicates and nested paths removed.
std::vector<std::string> prepare_selection(const std::vector<std::string>& selected,
                                           const std::vector<std::string>& root_names) {
  std::set<std::string> kept;
  for (const std::string& path : selected)
    if (std::find(root_names.begin(), root_names.end(), path) == root_names.end()) kept.insert(path);
  std::vector<std::string> out;
  for (const std::string& path : kept) {
    bool nested = false;
    for (std::size_t slash = path.find('/'); slash != std::string::npos && !nested; slash = path.find('/', slash + 1))
      nested = slash > 0 && kept.contains(path.substr(0, slash));
    if (!nested) out.push_back(path);
  }
  return out;
}

}  // namespace

Result<DigestText> digest_tree_selection(std::string_view root, const std::vector<std::string>& selected,
                                         const std::vector<std::string>& root_names) {
  UniqueFd root_fd = TOLO_TRY(open_digest_root(root));
  std::vector<TreeEntry> entries;
  TreeWalker walker(root_names, entries);
  for (const std::string& path : prepare_selection(selected, root_names)) {
    // Each "/"-separated piece is appended to the root in turn; only the
    // last one is examined without following a link.
    std::string lookup;
    std::string absolute(root);
    for (std::string_view piece : path_components(path)) {
      if (piece == "/") continue;
      lookup = join_path(lookup, piece);
      absolute = join_path(absolute, piece);
    }
    if (lookup.empty()) lookup = ".";
    std::optional<std::vector<std::string_view>> below = strip_path_prefix(absolute, root);
    if (!below) return fail(ErrorCode::state_unavailable, "{} is not inside {}", absolute, root);
    std::string rel;
    for (std::string_view component : *below) rel = relative_child(rel, component);

    const EntryRef entry{root_fd.get(), lookup, absolute};
    std::optional<struct stat> st = TOLO_TRY(stat_entry_with_retry(entry));
    if (!st) continue;
    const bool recorded = TOLO_TRY(walker.capture(entry, rel, *st));
    if (!recorded || !S_ISDIR(st->st_mode)) continue;
    UniqueFd fd(::openat(root_fd.get(), lookup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_errno(ErrorCode::state_unavailable, errno, "cannot list {}", absolute);
    TOLO_TRY_VOID(walker.walk(fd.get(), absolute, rel, rel.empty()));
  }
  sort_tree_entries(entries);
  return digest_tree_entries(entries);
}

Result<DigestText> digest_directory_tree(const ResolvedTarget& target, const std::vector<std::string>& selected,
                                         const std::vector<std::string>& extra_root_names) {
  std::vector<std::string> root_names{target.control_directory_name};
  root_names.insert(root_names.end(), extra_root_names.begin(), extra_root_names.end());
  return digest_tree_selection(target.canonical_path, selected, root_names);
}

Result<DigestText> digest_plain_tree(std::string_view directory) {
  UniqueFd fd = TOLO_TRY(open_digest_root(directory));
  std::vector<TreeEntry> entries;
  const std::vector<std::string> no_names;
  TreeWalker walker(no_names, entries);
  TOLO_TRY_VOID(walker.walk(fd.get(), std::string(directory), "", false));
  sort_tree_entries(entries);
  return digest_tree_entries(entries);
}

}  // namespace tolo
