#pragma once
// Staging files: the temporary sibling "." + name + ".staging" that a file
// is written to in full before one rename moves it over the final name.

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

inline constexpr std::string_view kStagingPrefix = ".";
inline constexpr std::string_view kStagingSuffix = ".staging";

// The longest name a file can have and still be staged: its staging name
// must fit the system's NAME_MAX.
inline constexpr std::size_t kMaxStageableNameBytes = NAME_MAX - kStagingPrefix.size() - kStagingSuffix.size();

// "." + name + ".staging".
std::string staging_name(std::string_view name);

// Whether a directory entry has the staging form: at least ten bytes, valid
// UTF-8, beginning with "." and ending with ".staging". Walks and digests
// pass over such entries, so a staging file left by a crash never counts.
bool is_staging_name(std::string_view name);

// Creates the staging file `staging` in `dir_fd` for writing (and reading
// back, as a noting batch does), fresh: a stale entry of that name is
// unlinked first and the file is created exclusively without following a
// link, so neither a planted link nor a hard link to
// some other file is ever written through.
SysResult<UniqueFd> create_staging_file(int dir_fd, std::string_view staging, mode_t mode);

// Writes every byte, continuing short writes and retrying interruptions.
SysResult<void> write_all(int fd, std::string_view bytes);

}  // namespace tolo
