#pragma once
// The files of a records store's held directory, examined through the
// directory's descriptor and never through a symbolic link.

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "platform/errors.hpp"
#include "storage/fs/identity.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

// Every file of a records store is at most this long (256 MiB, inclusive).
inline constexpr std::uint64_t kHeldEntryMaxBytes = 268'435'456;

// The status of `name` in the directory `dir`, not following a link: none
// when it does not exist; the held-object-changed error unless it is a
// regular file with one link of at most 256 MiB; any other failure as is.
SysResult<std::optional<struct stat>> stat_held_entry(int dir, const char* name);

// The identity of the directory open at `dir`; a failure is the records
// inconsistent error with the system error as its source.
Result<Identity> held_directory_identity(int dir);

// fsync of the directory open at `dir` (reopened for reading, so a path-only
// descriptor works too), repeated while interrupted; a failure is the
// records inconsistent error with the system error as its source, the
// directory and the system error named after its fixed text.
Result<void> sync_held_directory(int dir);

}  // namespace tolo
