#pragma once
// The extraction destination: an empty staging directory, held open, in
// which an extraction creates directories and new regular files and
// nothing else. Every directory is opened beneath the destination's
// descriptor, one component at a time, without following a link; every
// name must be portable; an existing file is never opened for writing.
// Creations are made durable through a DurableBatch before the extraction
// answers.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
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

class ExtractionDestination {
 public:
  // `descriptor` is the destination directory (a path-only handle will
  // do); `path` its path text, used only to check that entries stay inside.
  static IoResult<ExtractionDestination> open(int descriptor, std::string_view path);

  std::string_view path() const { return path_; }

  // Makes sure of the directory at `relative` beneath the destination:
  // each missing component is created (0777 before the umask) and the
  // directory it was made in noted for syncing; "." components are skipped
  // and the empty path is the destination itself. A failed call names the
  // directory it was given (IoError::path), as create_file names the file.
  IoResult<void> open_directory(std::string_view relative);

  // A new, empty regular file at `relative` (0666 before the umask), opened
  // for writing; an existing entry of any kind fails with the system's
  // already-exists error. Its directory is noted for syncing.
  IoResult<UniqueFd> create_file(std::string_view relative);

  // A file whose bytes are written and mode set: its writeback starts now.
  IoResult<void> add_written_file(UniqueFd file);

  // Makes every file, then every directory, durable. A file that cannot be
  // flushed is state_unavailable "{file_context}: {error}", a directory
  // "{directory_context}: {error}".
  Result<void> make_durable(std::string_view file_context, std::string_view directory_context);

 private:
  ExtractionDestination(int descriptor, std::string_view path, DurableBatch durable, bool strict)
      : descriptor_(descriptor), path_(path), durable_(std::move(durable)), strict_(strict) {}

  // The directory of `components`, opened by walking from the deepest one
  // already made sure of.
  IoResult<UniqueFd> walk(const std::vector<std::string_view>& components);

  int descriptor_;
  std::string path_;
  DurableBatch durable_;
  // Whether the kernel opens a path strictly beneath a descriptor in one
  // call (openat2). Then a directory made sure of once is reached again in
  // one call that refuses a link or a mount put in its way meanwhile;
  // otherwise every path is walked a component at a time, every time.
  bool strict_;
  // Directories made sure of, as their components joined with '/'.
  std::unordered_set<std::string> known_;
};

// Writes every byte, continuing short writes and repeating interrupted
// ones; a write of nothing fails with "failed to write whole buffer".
IoResult<void> write_whole(int fd, std::string_view bytes);

// fchmod, repeated while interrupted.
IoResult<void> set_file_mode(int fd, std::uint32_t mode);

}  // namespace tolo
