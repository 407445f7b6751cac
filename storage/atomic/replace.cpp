#include "storage/atomic/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/unicode.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

Result<void> replace_file_atomically(std::string_view destination, std::string_view content) {
  std::optional<std::string> parent = parent_path(destination);
  if (!parent) return fail(ErrorCode::state_unavailable, "{} has no parent directory", destination);
  std::optional<std::string_view> name = file_name(destination);
  if (!name || !is_valid_utf8(*name)) return fail(ErrorCode::state_unavailable, "{} has no usable file name", destination);
  if (parent->empty()) parent = ".";

  if (auto made = create_directory_all(*parent); !made)
    return fail_errno(ErrorCode::state_unavailable, made.error().value(), "cannot create {}", *parent);

  const std::string final_name(*name);
  const std::string staging = staging_name(final_name);
  const std::string staging_path = join_path(*parent, staging);

  // Everything below happens relative to this one handle, so the staging
  // file and the rename stay in the same directory whatever happens to the
  // path meanwhile.
  UniqueFd dir(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail_errno(ErrorCode::state_unavailable, errno, "cannot create {}", *parent);

  auto discard = [&] { ::unlinkat(dir.get(), staging.c_str(), 0); };

  auto file = create_staging_file(dir.get(), staging, 0666);
  if (!file) return fail_errno(ErrorCode::state_unavailable, file.error().value(), "cannot stage {}", staging_path);
  if (auto wrote = write_all(file->get(), content); !wrote) {
    discard();
    return fail_errno(ErrorCode::state_unavailable, wrote.error().value(), "cannot stage {}", staging_path);
  }

  // The replaced file's mode is set on the open descriptor, before the
  // flush, so the mode is as durable as the bytes.
  struct stat current {};
  if (::fstatat(dir.get(), final_name.c_str(), &current, 0) == 0 &&
      ::fchmod(file->get(), current.st_mode & 07777) != 0) {
    const int err = errno;
    discard();
    return fail_errno(ErrorCode::state_unavailable, err, "cannot preserve the mode of {}", destination);
  }
  if (int err = fsync_retrying(file->get()); err != 0) {
    discard();
    return fail_errno(ErrorCode::state_unavailable, err, "cannot stage {}", staging_path);
  }
  if (::close(file->release()) != 0) {
    const int err = errno;
    discard();
    return fail_errno(ErrorCode::state_unavailable, err, "cannot stage {}", staging_path);
  }

  if (::renameat(dir.get(), staging.c_str(), dir.get(), final_name.c_str()) != 0) {
    const int err = errno;
    discard();
    return fail_errno(ErrorCode::state_unavailable, err, "cannot promote {} to {}", staging_path, destination);
  }
  // The new bytes stand at the final name from here on; a replacement whose
  // rename is not known to last is still reported as failed.
  if (int err = fsync_retrying(dir.get()); err != 0) return fail(directory_flush_error(*parent, err));
  return {};
}

}  // namespace tolo
