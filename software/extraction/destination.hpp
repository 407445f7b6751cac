#pragma once
// The extraction destination: an empty staging directory, held open, in
// which an extraction creates directories and new regular files and
// nothing else. Every component is opened beneath the destination's
// descriptor without following a link, every name must be portable, and an
// existing file is never opened for writing. Creations are made durable
// through a DurableBatch: each directory that gained an entry, and each
// file written, is synced before the extraction returns.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive/io_error.hpp"
#include "platform/errors.hpp"
#include "storage/atomic/durable_batch.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// One regular file or directory written, in the order written.
struct ExtractedEntry {
  std::string path;        // as the archive named it, trailing '/' removed
  std::uint64_t size = 0;  // 0 for a directory
  std::uint32_t mode = 0;  // as recorded: tar's header mode; for ZIP 0644 or 0755
  bool directory = false;
  friend bool operator==(const ExtractedEntry&, const ExtractedEntry&) = default;
};

inline constexpr std::size_t kExtractionEntryLimit = 65'536;

// True when an entry that is not a directory has exactly `path`.
bool find_archive_entry(const std::vector<ExtractedEntry>& entries, std::string_view path);

// The directory at `relative` beneath `destination`, each missing component
// created (0777 before the umask) and its parent noted in `durable`; "."
// components are skipped, and the empty path gives the destination itself.
// The handle is path-only.
IoResult<UniqueFd> open_destination_directory(int destination, std::string_view relative, DurableBatch& durable);

// A new, empty regular file at `relative` (0666 before the umask), opened
// for writing; an existing entry of any kind fails with the system's
// already-exists error. Its directory is noted in `durable`.
IoResult<UniqueFd> create_destination_file(int destination, std::string_view relative, DurableBatch& durable);

// Writes every byte, continuing short writes and repeating interrupted
// ones; a write of nothing fails with "failed to write whole buffer".
IoResult<void> write_whole(int fd, std::string_view bytes);

// fchmod, repeated while interrupted.
IoResult<void> set_file_mode(int fd, std::uint32_t mode);

// Makes every file of `durable`, then every directory, durable. A file that
// cannot be flushed is state_unavailable "{file_context}: {error}", a
// directory "{directory_context}: {error}".
Result<void> make_extraction_durable(DurableBatch& durable, std::string_view file_context,
                                     std::string_view directory_context);

// The result of a DurableBatch call as an io error.
IoResult<void> io_result(SysResult<void> result);

}  // namespace tolo
