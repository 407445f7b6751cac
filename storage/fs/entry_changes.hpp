#pragma once
// The calls that change a directory entry or a file's metadata, each in one
// place. Nothing outside storage/ makes these system calls itself (the
// layering check refuses it), so what each one promises is written here.
//
// None of them makes its change durable: a caller that depends on the change
// surviving a crash flushes the directory (fsync_directory_at, or
// fsync_retrying on a directory it holds open) or the file itself, in the
// order its crash safety needs. A whole file written and put in place
// durably is publish_file_at (storage/atomic/replace.hpp).
//
// Each returns 0 or the errno of the failure, and names are passed as they
// are (a name holding a NUL byte fails with EINVAL).

#include <fcntl.h>
#include <sys/types.h>

#include <string_view>

#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// Renames from_dir/from to to_dir/to, replacing a file (or empty directory)
// standing at `to` in the same step.
int rename_entry(int from_dir, std::string_view from, int to_dir, std::string_view to);

// Renames the entry `from` beneath the open directory `from_dir` to `to`
// beneath `to_dir`: the entry itself, a link moved and never followed, and
// never over an entry already standing at `to` (EEXIST then).
SysResult<void> move_entry_without_replacing(int from_dir, std::string_view from, int to_dir, std::string_view to);

// Exchanges the entries `a` beneath `a_dir` and `b` beneath `b_dir` in one
// step, whatever each is (links themselves, never followed): no crash leaves
// either name empty. Both must stand (ENOENT otherwise); a filesystem that
// cannot exchange fails with EINVAL.
int exchange_entries(int a_dir, std::string_view a, int b_dir, std::string_view b);

// Gives the entry `from` beneath `from_dir` a second name `to` beneath
// `to_dir` (a hard link; a symbolic link is linked itself, never followed),
// never over an entry already standing at `to` (EEXIST then). A directory
// cannot be linked (EPERM), nor across filesystems (EXDEV).
int link_entry(int from_dir, std::string_view from, int to_dir, std::string_view to);

// Removes the non-directory `name` in `dir` (a link itself, never what it
// points to).
int remove_entry(int dir, std::string_view name);

// Removes the empty directory `name` in `dir`; ENOTEMPTY (or EEXIST) while
// anything stands in it.
int remove_empty_directory(int dir, std::string_view name);

// Creates the directory `name` in `dir` with `mode` before the umask;
// EEXIST when anything stands there, a link included (never followed).
int make_directory(int dir, std::string_view name, mode_t mode);

// Sets the permission bits of the file open as `fd` (through the
// descriptor, so a link put at its name meanwhile is never followed),
// retried while a signal interrupts it.
int set_mode(int fd, mode_t mode);

// Sets the permission bits of `name` in `dir`, following a final link the
// way chmod does: for a caller that has just made sure no link stands there.
int set_mode_at(int dir, std::string_view name, mode_t mode);

// Cuts or extends the file open for writing as `fd` to `length` bytes,
// retried while a signal interrupts it.
int truncate_file(int fd, off_t length);

// Creates the symbolic link `name` in `dir` holding `target`; EEXIST when
// anything stands there.
int make_symlink(std::string_view target, int dir, std::string_view name);

// Creates the file `name` in `dir` exclusively (O_CREAT | O_EXCL are added
// to `flags`) with `mode` before the umask and opens it. Something already
// standing there, a dangling link included, fails with EEXIST; nothing is
// ever written through a link or into an existing file.
SysResult<UniqueFd> create_file(int dir, std::string_view name, int flags, mode_t mode);

}  // namespace tolo
