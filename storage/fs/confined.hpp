#pragma once
// Directory-confined access: opening a relative path beneath an open
// directory handle, one component at a time, never following a symbolic
// link and never leaving the handle's directory (an absolute path or a ".."
// component is refused with EXDEV). A component swapped for a link between
// a check and this open therefore cannot redirect it.

#include <sys/types.h>

#include <string_view>

#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// Whether anything (a symbolic link too, never followed) stands at the
// single name `name` in the directory open at `dir_fd`; the bare system error
// of any failure but its absence.
SysResult<bool> entry_stands_at(int dir_fd, std::string_view name);

// Opens `relative_path` beneath `dir_fd` with `flags` (O_NOFOLLOW and
// O_CLOEXEC are always added; O_CREAT creates only the last component).
// Every earlier component must be a directory. Returns the bare system error.
SysResult<UniqueFd> open_beneath(int dir_fd, std::string_view relative_path, int flags, mode_t mode = 0);

// A control file of the provider's own (a record, the journal, its notes)
// opened as open_beneath opens it, never waiting: O_NONBLOCK and O_NOCTTY
// are added, so a FIFO planted there is met at once (a write-only open with
// no reader fails with ENXIO), and whatever opens is refused unless it is a
// regular file: EISDIR for a directory, EINVAL for anything else.
SysResult<UniqueFd> open_regular_beneath(int dir_fd, std::string_view relative_path, int flags, mode_t mode = 0);

// The status of the file open at `fd` refused unless it is a regular file,
// as open_regular_beneath refuses it.
SysResult<void> require_regular_file(int fd);

// Opens `relative_path` beneath `dir_fd` in one call that the kernel keeps
// beneath it (openat2: no symbolic link anywhere on the way, no "..", no
// absolute path, no crossing into another mount), with `flags` (O_NOFOLLOW
// and O_CLOEXEC always added). ENOSYS where the kernel has no openat2.
SysResult<UniqueFd> open_strictly_beneath(int dir_fd, std::string_view relative_path, int flags, mode_t mode = 0);

// The same creating the last component exclusively (O_CREAT | O_EXCL are
// added to `flags`) with `mode` before the umask: EEXIST when anything
// stands there.
SysResult<UniqueFd> create_strictly_beneath(int dir_fd, std::string_view relative_path, int flags, mode_t mode);

// The directory at `relative_path` beneath `dir_fd`, opened read-only as an
// anchor for further relative operations. A link or a non-directory at any
// component fails (ELOOP / ENOTDIR).
SysResult<UniqueFd> open_directory_at(int dir_fd, std::string_view relative_path);

}  // namespace tolo
