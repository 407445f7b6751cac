#include "storage/atomic/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/unicode.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

// Writes `content` over `final_name` in the open directory `dir`: staging
// file, mode of the replaced file (or `mode`), flush, one rename, directory
// flush.
Result<void> replace_in_directory(int dir, const std::string& parent, const std::string& final_name,
                                  std::string_view destination, std::string_view content,
                                  std::optional<mode_t> mode = std::nullopt) {
  const std::string staging = staging_name(final_name);
  const std::string staging_path = join_path(parent, staging);
  auto discard = [&] { ::unlinkat(dir, staging.c_str(), 0); };

  auto file = create_staging_file(dir, staging, 0666);
  if (!file) return fail_errno(ErrorCode::state_unavailable, file.error().value(), "cannot stage {}", staging_path);
  if (auto wrote = write_all(file->get(), content); !wrote) {
    discard();
    return fail_errno(ErrorCode::state_unavailable, wrote.error().value(), "cannot stage {}", staging_path);
  }

  // The mode is set on the open descriptor, before the flush, so the mode is
  // as durable as the bytes.
  if (mode && ::fchmod(file->get(), *mode & 07777) != 0) {
    const int err = errno;
    discard();
    return fail_errno(ErrorCode::state_unavailable, err, "cannot set the mode of {}", destination);
  }
  struct stat current {};
  if (!mode && ::fstatat(dir, final_name.c_str(), &current, 0) == 0 &&
      ::fchmod(file->get(), current.st_mode & 07777) != 0) {
    const int err = errno;
    discard();
    return fail_errno(ErrorCode::state_unavailable, err, "cannot preserve the mode of {}", destination);
  }
  if (int err = flush_and_close(std::move(*file)); err != 0) {
    discard();
    return fail_errno(ErrorCode::state_unavailable, err, "cannot stage {}", staging_path);
  }

  if (::renameat(dir, staging.c_str(), dir, final_name.c_str()) != 0) {
    const int err = errno;
    discard();
    return fail_errno(ErrorCode::state_unavailable, err, "cannot promote {} to {}", staging_path, destination);
  }
  // The new bytes stand at the final name from here on; a replacement whose
  // rename is not known to last is still reported as failed.
  if (int err = fsync_retrying(dir); err != 0) return fail(directory_flush_error(parent, err));
  return {};
}

struct Split {
  std::string parent;
  std::string name;
};

Result<Split> split_destination(std::string_view destination) {
  std::optional<std::string> parent = parent_path(destination);
  if (!parent) return fail(ErrorCode::state_unavailable, "{} has no parent directory", destination);
  std::optional<std::string_view> name = file_name(destination);
  if (!name || !is_valid_utf8(*name)) return fail(ErrorCode::state_unavailable, "{} has no usable file name", destination);
  if (parent->empty()) parent = ".";
  return Split{std::move(*parent), std::string(*name)};
}

}  // namespace

Result<void> replace_file_atomically(std::string_view destination, std::string_view content) {
  const Split split = TOLO_TRY(split_destination(destination));
  if (auto made = create_directory_all(split.parent); !made)
    return fail_errno(ErrorCode::state_unavailable, made.error().value(), "cannot create {}", split.parent);
  // Everything below happens relative to this one handle, so the staging
  // file and the rename stay in the same directory whatever happens to the
  // path meanwhile.
  UniqueFd dir(::open(split.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail_errno(ErrorCode::state_unavailable, errno, "cannot create {}", split.parent);
  return replace_in_directory(dir.get(), split.parent, split.name, destination, content);
}

Result<void> replace_file_in_directory(int dir, std::string_view destination, std::string_view content,
                                       std::optional<mode_t> mode) {
  const Split split = TOLO_TRY(split_destination(destination));
  return replace_in_directory(dir, split.parent, split.name, destination, content, mode);
}

Result<void> replace_storage_file_atomically(std::string_view destination, std::string_view content) {
  const Split split = TOLO_TRY(split_destination(destination));
  auto dir = create_directories_link_free(split.parent);
  if (!dir) {
    if (dir.error().value() == ELOOP) return fail(storage_link_error(split.parent));
    return fail_errno(ErrorCode::state_unavailable, dir.error().value(), "cannot create {}", split.parent);
  }
  return replace_in_directory(dir->get(), split.parent, split.name, destination, content);
}

}  // namespace tolo
