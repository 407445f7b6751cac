#pragma once
// Notes of the files a change put in place, so that whoever undoes the
// change after a crash can tell its own bytes from bytes someone wrote
// after it: for each file a noting DurableBatch is handed, its device,
// inode and the digest of the bytes written into it, one line each; the
// batch appends the lines of the files handed over together, in one
// write, before any of them takes its name. A file written in place later
// keeps its inode but not its digest; one put there anew has another
// inode: neither reads as placed. Nothing is flushed here: the notes last
// with the batch's sync, and notes lost to a power cut only make a placed
// file read as not placed.

#include <sys/types.h>

#include <compare>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/sha256.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

struct PlacedFile {
  dev_t device = 0;
  ino_t inode = 0;
  Sha256Digest digest{};
  auto operator<=>(const PlacedFile&) const = default;
};
using PlacedFiles = std::set<PlacedFile>;

// The identity of the regular file open at `fd` (readable), its bytes read
// from the start to the end: for whoever looks at a file standing in the
// target (a writer takes the digest from the bytes as it writes them).
SysResult<PlacedFile> identify_placed_file(int fd);

// The notes file at `path` (its directories reached without a link),
// created or emptied, mode 0600, open for appending.
SysResult<UniqueFd> open_placed_notes(std::string_view path);
// The same at `name` in the directory held open at `dir`.
SysResult<UniqueFd> open_placed_notes_at(int dir, std::string_view name);

// Appends the line that notes `file` to `notes`.
void append_placed_note(std::string& notes, const PlacedFile& file);

// The notes at `path` as they were written, lines cut short by a crash
// passed over; none when no notes file stands there or what stands there
// is no notes file (a link, something too long), so that nothing is taken
// for placed. A read that failed is the error: it proves nothing either way.
SysResult<std::optional<PlacedFiles>> read_placed_notes(std::string_view path);

}  // namespace tolo
