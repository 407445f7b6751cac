#pragma once
// The provider's own storage in a target (the control directory, the backup
// pool with its slots and payloads, the journal, the provider state file,
// the written-fields record) is reached one component at a time and never
// through a symbolic link at any component. A link planted there could
// otherwise make a restore copy content from outside the target into it, or
// make a hold or a record write land somewhere else. The paths handed here
// derive from a target's canonical path, which holds no link either, so the
// whole path is walked from its first component, or from below a held root
// (held_root.hpp) that contains it.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/file_failure.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// Opens `path` (absolute, or relative to the working directory) with
// `flags`, O_NOFOLLOW and O_CLOEXEC added; O_CREAT creates only the last
// component. Directories on the way are passed with O_PATH, so one that may
// be searched but not listed does not stop the walk. A link at any component
// fails with ELOOP, also where the kernel reports ENOTDIR for it.
SysResult<UniqueFd> open_link_free(std::string_view path, int flags, mode_t mode = 0);

// A control file at `path` opened as open_link_free opens it and as
// open_regular_beneath (confined.hpp) checks it: never waiting on a FIFO,
// and refused unless it is a regular file (EISDIR, or EINVAL).
SysResult<UniqueFd> open_regular_link_free(std::string_view path, int flags, mode_t mode = 0);

// The directory at `path`, created with its missing components (`mode`
// before the umask) when absent, and opened read-only; never through a link
// (ELOOP), and a component that is something else than a directory is
// ENOTDIR.
SysResult<UniqueFd> create_directories_link_free(std::string_view path, mode_t mode = 0777);

// The regular file at `path` read as read_bounded_open_file reads it
// (without blocking on a FIFO, at most `max_bytes`). ENOENT when it or a
// directory on the way is absent; ELOOP for a link at any component.
std::expected<std::string, FileFailure> read_link_free_file(std::string_view path, std::size_t max_bytes);

// The names in the directory at `path`, opened as open_link_free opens
// (ELOOP in the failure for a link on the way), listed as list_names_at
// lists them.
std::expected<std::vector<std::string>, ListingFailure> list_link_free_directory(std::string_view path);

// The status of the entry at `path` itself (a link is not followed), its
// directories reached as open_link_free reaches them. The bare system error
// otherwise, ENOENT included.
SysResult<struct stat> stat_link_free(std::string_view path);

// Unlinks the file at `path`, reached without following a link, then
// flushes its directory. The bare system error otherwise, ENOENT included;
// a failed flush is an error too unless `flush` says nothing durable rests
// on it.
enum class RemovalFlush : bool { required, best_effort };
SysResult<void> remove_link_free_file(std::string_view path, RemovalFlush flush = RemovalFlush::required);

// The paths a command names beneath a target it has resolved: where a held
// root (held_root.hpp) contains `path`, it is reached from the held
// descriptor, no link followed on the way (ELOOP), the last component opened
// with `flags` as given, so a directory swapped in at the root's name after
// it was held is never reached; elsewhere `path` is opened as open(2) opens
// it. O_CLOEXEC is added. The bare system error otherwise.
SysResult<UniqueFd> open_held_or_path(std::string_view path, int flags, mode_t mode = 0);

// The status of `path`, reached as open_held_or_path reaches it; the last
// component followed when it is a link only with `follow_last`.
SysResult<struct stat> stat_held_or_path(std::string_view path, bool follow_last);

// The two above in the form of open(2) and stat(2): an empty descriptor, or
// -1, with errno set.
UniqueFd open_held_path(std::string_view path, int flags);
int stat_held_path(std::string_view path, struct stat& st, bool follow_last);

// integrity_mismatch "{link} is a symbolic link, and the provider's own
// storage is never reached through one", naming the first link on the way
// to `path` (or `path` itself when none is found there any more).
ProviderError storage_link_error(std::string_view path);

}  // namespace tolo
