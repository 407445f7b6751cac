#include "storage/tree/links.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "platform/unicode.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/path_parents.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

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
  if (!fd) return fail_errno(ErrorCode::state_unavailable, errno, "cannot list {}", path);
  auto listing = DirectoryListing::open(fd.get());
  if (!listing) return fail_errno(ErrorCode::state_unavailable, listing.error().value(), "cannot list {}", path);
  while (true) {
    auto next = listing->next();
    if (!next) return fail_errno(ErrorCode::state_unavailable, next.error().value(), "cannot read an entry of {}", path);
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

// collect_symlinks_under for the entry `name` beneath `dir_fd`, named `path`.
Result<void> collect_symlinks_at(int dir_fd, const std::string& name, const std::string& path,
                                 std::string_view relative, std::vector<std::string>& out) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno(ErrorCode::state_unavailable, errno, "cannot stat {}", path);
  }
  if (S_ISLNK(st.st_mode)) {
    out.emplace_back(relative);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  return collect_in_directory(dir_fd, name, path, std::string(relative), out);
}

}  // namespace

Result<void> collect_symlinks_under(std::string_view path, std::string_view relative, std::vector<std::string>& out) {
  const std::string owned(path);
  return collect_symlinks_at(AT_FDCWD, owned, owned, relative, out);
}

Result<void> collect_symlinks_under_each(std::string_view root, const std::vector<std::string>& relatives,
                                         std::vector<std::string>& out) {
  const std::string root_path(root);
  UniqueFd root_fd(::open(root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::optional<PathParents> parents;
  if (root_fd) parents.emplace(root_fd.get(), root_path);
  for (const std::string& relative : relatives) {
    const std::string path = join_path(root, relative);
    const auto entry = parents ? parents->entry(relative) : std::nullopt;
    if (entry) {
      TOLO_TRY_VOID(collect_symlinks_at(entry->dir_fd, entry->name, path, relative, out));
    } else {
      TOLO_TRY_VOID(collect_symlinks_at(AT_FDCWD, path, path, relative, out));
    }
  }
  return {};
}

}  // namespace tolo
