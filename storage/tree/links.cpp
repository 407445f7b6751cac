#include "storage/tree/links.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/unicode.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/path_parents.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

Result<void> refuse_symlink_entry(std::string_view path) {
  return refuse_symlink_entry_at(AT_FDCWD, std::string(path), path);
}

Result<void> refuse_symlink_entry_at(int dir_fd, const std::string& name, std::string_view path) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno(ErrorCode::state_unavailable, errno, "cannot read {}", path);
  }
  if (S_ISLNK(st.st_mode))
    return fail(ErrorCode::integrity_mismatch, "{} is a symbolic link and is not written through", path);
  return {};
}

namespace {

// The directory `path` has been examined and found a directory; its links
// are collected through descriptors so that no link is ever followed.
Result<void> collect_in_directory(int parent_fd, const std::string& name, const std::string& path,
                                  const std::string& relative, std::vector<std::string>& out) {
  UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_call(ErrorCode::state_unavailable, errno, "cannot list {}", path);
  auto listing = DirectoryListing::open(fd.get());
  if (!listing) return fail_call(ErrorCode::state_unavailable, listing.error().value(), "cannot list {}", path);
  while (true) {
    auto next = listing->next();
    if (!next) return fail_call(ErrorCode::state_unavailable, next.error().value(), "cannot read an entry of {}", path);
    if (!*next) return {};
    const std::string& child = **next;
    const std::string child_path = join_path(path, child);
    const std::string child_relative = relative + "/" + lossy_utf8(child);
    struct stat st {};
    if (::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail_errno(ErrorCode::state_unavailable, errno, "cannot stat {}", child_path);
    }
    if (S_ISLNK(st.st_mode)) {
      out.push_back(child_relative);
    } else if (S_ISDIR(st.st_mode)) {
      TOLO_TRY_VOID(collect_in_directory(fd.get(), child, child_path, child_relative, out));
    }
  }
}

bool at_or_beneath(std::string_view path, std::string_view base) {
  return path.size() >= base.size() && path.substr(0, base.size()) == base &&
         (path.size() == base.size() || path[base.size()] == '/');
}

bool strictly_beneath(std::string_view path, std::string_view base) {
  return path.size() > base.size() && at_or_beneath(path, base);
}

// Whether the directory `relative` lies where `walked` saw everything: at
// or beneath a directory walked whole, and reached through directories the
// walk went into (no link, nor entry passed over, above it).
bool seen_whole(const WalkedLinks& walked, std::string_view relative) {
  if (!is_strict_relative_path(relative) || !is_valid_utf8(relative)) return false;
  if (std::none_of(walked.walked.begin(), walked.walked.end(),
                   [&](const std::string& base) { return at_or_beneath(relative, base); }))
    return false;
  for (const std::string& link : walked.links)
    if (strictly_beneath(relative, link)) return false;
  for (const WalkedLinks::PassedOver& entry : walked.passed_over)
    if (strictly_beneath(relative, entry.relative)) return false;
  return true;
}

// The status `walked` took of the selected path `relative`, if it took one.
const WalkedLinks::Selected* walked_status(const WalkedLinks& walked, std::string_view relative) {
  if (!is_strict_relative_path(relative) || !is_valid_utf8(relative)) return nullptr;
  const auto found = std::lower_bound(
      walked.selected.begin(), walked.selected.end(), relative,
      [](const WalkedLinks::Selected& entry, std::string_view path) { return std::string_view(entry.relative) < path; });
  if (found == walked.selected.end() || found->relative != relative) return nullptr;
  return &*found;
}

// The links beneath the directory `relative`, which `walked` saw whole.
Result<void> collect_walked(const WalkedLinks& walked, std::string_view relative, std::vector<std::string>& out) {
  for (const std::string& link : walked.links)
    if (strictly_beneath(link, relative)) out.push_back(link);
  for (const WalkedLinks::PassedOver& entry : walked.passed_over)
    if (strictly_beneath(entry.relative, relative))
      TOLO_TRY_VOID(collect_symlinks_under(entry.path, entry.relative, out));
  return {};
}

}  // namespace

Result<void> collect_symlinks_under(std::string_view path, std::string_view relative, std::vector<std::string>& out) {
  const std::string owned(path);
  struct stat st {};
  if (stat_held_path(owned, st, false) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno(ErrorCode::state_unavailable, errno, "cannot stat {}", path);
  }
  if (S_ISLNK(st.st_mode)) {
    out.emplace_back(relative);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  return collect_in_directory(AT_FDCWD, owned, owned, std::string(relative), out);
}

Result<void> collect_symlinks_under_each(std::string_view root, const std::vector<std::string>& relatives,
                                         std::vector<std::string>& out, std::vector<EntryStatus>* examined,
                                         const WalkedLinks* walked) {
  if (examined) examined->clear();
  const std::string root_path(root);
  UniqueFd root_fd(open_held_path(root_path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) {
    for (const std::string& relative : relatives)
      TOLO_TRY_VOID(collect_symlinks_under(join_path(root, relative), relative, out));
    return {};
  }
  // Every path is examined first (on a few threads for many), then taken in
  // order as one by one: the first failure in order is the one answered.
  // A status the walk took is taken as it is.
  std::vector<EntryStatus> status(relatives.size());
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < relatives.size(); ++i) {
    const WalkedLinks::Selected* known = walked ? walked_status(*walked, relatives[i]) : nullptr;
    if (known) {
      status[i] = known->status;
    } else {
      unknown.push_back(i);
    }
  }
  if (!unknown.empty()) {
    std::vector<std::string_view> views;
    views.reserve(unknown.size());
    for (const std::size_t i : unknown) views.push_back(relatives[i]);
    std::vector<EntryStatus> looked = stat_each_beneath(root_fd.get(), root_path, views, AT_SYMLINK_NOFOLLOW);
    for (std::size_t k = 0; k < unknown.size(); ++k) status[unknown[k]] = looked[k];
  }
  for (std::size_t i = 0; i < relatives.size(); ++i) {
    const std::string path = join_path(root, relatives[i]);
    if (status[i].err == ENOENT) continue;
    if (status[i].err != 0) return fail_errno(ErrorCode::state_unavailable, status[i].err, "cannot stat {}", path);
    if (S_ISLNK(status[i].st.st_mode)) {
      out.push_back(relatives[i]);
    } else if (S_ISDIR(status[i].st.st_mode)) {
      if (walked && seen_whole(*walked, relatives[i])) {
        TOLO_TRY_VOID(collect_walked(*walked, relatives[i], out));
      } else {
        TOLO_TRY_VOID(collect_in_directory(AT_FDCWD, path, path, relatives[i], out));
      }
    }
  }
  if (examined) *examined = std::move(status);
  return {};
}

}  // namespace tolo
