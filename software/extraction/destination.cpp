/*
 * Creates directories and new files beneath a held descriptor and notes each creation in a
 * DurableBatch. A file comes from create_file, is filled by write_whole, gets its mode from
 * set_file_mode and goes back through add_written_file; make_durable comes last, once everything
 * is written. open_directory and create_file share walk, which records in known_ the directories
 * it has opened, so that later calls can skip the steps down to them where strict opens work.
 */
#include "software/extraction/destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "software/extraction/entry_paths.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {
namespace {

std::unexpected<IoError> refused() { return io_fail(IoError::other(kDestinationRefusalText)); }

IoResult<void> io_result(SysResult<void> result) {
  if (!result) return io_fail(IoError::from(result.error()));
  return {};
}

// A name the destination may create: plain and portable.
IoResult<void> check_name(std::string_view name) {
  if (!is_plain_name(name)) return refused();
  return check_portable_name(name);
}

// The components of a relative directory path, "." dropped, each one a name
// the destination may create.
IoResult<std::vector<std::string_view>> checked_components(std::string_view relative) {
  // The components are views into the text of `relative`, which must outlive them.
  std::vector<std::string_view> components;
  for (std::string_view component : path_components(relative)) {
    if (component == ".") continue;
    TOLO_TRY_VOID(check_name(component));
    components.push_back(component);
  }
  return components;
}

// `error` naming the path it was given: `relative` beneath `destination`.
IoError at(std::string_view destination, std::string_view relative, IoError error) {
  error.path = join_path(destination, relative);
  return error;
}

// Joins only the first `count` components: "a", "b", "c" with 2 give "a/b". A count of 0 gives the
// empty text, which stands for the destination itself.
std::string joined(const std::vector<std::string_view>& components, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out.append(components[i]);
  }
  return out;
}

SysResult<UniqueFd> open_beneath_as_directory(int parent, const std::string& name) {
  UniqueFd opened = TOLO_TRY(open_beneath(parent, name, O_PATH | O_DIRECTORY));
  struct stat st;
  if (::fstat(opened.get(), &st) != 0) return sys_fail(errno);
  return opened;
}

}  // namespace

bool find_archive_entry(const std::vector<ExtractedEntry>& entries, std::string_view path) {
  for (const ExtractedEntry& entry : entries)
    if (!entry.directory && entry.path == path) return true;
  return false;
}

IoResult<ExtractionDestination> ExtractionDestination::open(int descriptor, std::string_view path) {
  auto durable = DurableBatch::open(descriptor);
  if (!durable) return io_fail(IoError::from(durable.error()));
  // Tries the strict open on the destination itself. A failure is no error: it only selects the
  // walk by single components.
  const bool strict = open_strictly_beneath(descriptor, ".", O_PATH | O_DIRECTORY).has_value();
  return ExtractionDestination(descriptor, path, std::move(*durable), strict);
}

IoResult<UniqueFd> ExtractionDestination::walk(const std::vector<std::string_view>& components) {
  std::size_t known = 0;
  // walk adds a directory only after those above it, so the search can stop at the first miss.
  // With "a" and "a/b" known, a walk to "a/b/c" opens "a/b" in one call and makes sure of "c"
  // alone.
  if (strict_)
    while (known < components.size() && known_.contains(joined(components, known + 1))) ++known;
  std::string key = joined(components, known);
  UniqueFd current;
  if (known > 0) {
    auto opened = open_strictly_beneath(descriptor_, key, O_PATH | O_DIRECTORY);
    if (!opened) return io_fail(at(path_, key, IoError::from(opened.error())));
    current = std::move(*opened);
  } else {
    // A duplicate, because `current` is closed as the walk moves on while descriptor_ must stay
    // open. The 3 keeps it off the standard stream numbers.
    current.reset(::fcntl(descriptor_, F_DUPFD_CLOEXEC, 3));
    if (!current) return io_fail(IoError::from_errno(errno));
  }
  for (std::size_t i = known; i < components.size(); ++i) {
    const std::string name(components[i]);
    const std::string below = key.empty() ? name : key + "/" + name;
    // An existing entry is accepted here whatever it is; the open below then fails if it is no
    // directory. When the directory is new, its parent is what gets noted, since the parent holds
    // the new name.
    if (int err = make_directory(current.get(), name, 0777); err == 0) {
      TOLO_TRY_VOID(io_result(durable_.add_directory(current.get())));
    } else if (err != EEXIST) {
      return io_fail(at(path_, below, IoError::from_errno(err)));
    }
    auto opened = open_beneath_as_directory(current.get(), name);
    if (!opened) return io_fail(at(path_, below, IoError::from(opened.error())));
    current = std::move(*opened);
    key = below;
    // Recorded only once opened, so known_ holds no name that was merely found to exist.
    if (strict_) known_.insert(key);
  }
  return current;
}

IoResult<void> ExtractionDestination::open_directory(std::string_view relative) {
  const std::vector<std::string_view> components = TOLO_TRY(checked_components(relative));
  // The descriptor is dropped at once; the walk is wanted for the directories it creates and
  // records.
  TOLO_TRY(walk(components));
  return {};
}

IoResult<UniqueFd> ExtractionDestination::create_file(std::string_view relative) {
  const std::optional<std::string_view> name = file_name(relative);
  if (!name) return refused();
  TOLO_TRY_VOID(check_name(*name));
  // Kept as a local because `components` below points into it.
  const std::string parent_text = parent_path(relative).value_or("");
  const std::vector<std::string_view> components = TOLO_TRY(checked_components(parent_text));
  const std::string parent = joined(components, components.size());
  const std::string file_path = parent.empty() ? std::string(*name) : parent + "/" + std::string(*name);
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;  // created exclusively
  UniqueFd file;
  // The short route needs a parent that is known to exist: the destination itself or a directory
  // already walked to.
  if (strict_ && (parent.empty() || known_.contains(parent))) {
    // One call from the destination; a link or mount put on the way since
    // the directory was made sure of fails it.
    auto created = create_strictly_beneath(descriptor_, file_path, kFlags, 0666);
    if (!created) return io_fail(at(path_, file_path, IoError::from(created.error())));
    file = std::move(*created);
    // This route opens no handle on the parent. The strict open crosses no mount, so the batch can
    // be told just that the directory lies on the destination's filesystem.
    durable_.add_directory_on_anchor_filesystem();
  } else {
    // Also creates parents that are still missing, so a file may come before any entry for its
    // directory.
    UniqueFd directory = TOLO_TRY(walk(components));
    const std::string owned(*name);
    // Qualified because the member function of the same name would otherwise hide it.
    auto created = tolo::create_file(directory.get(), owned, kFlags, 0666);
    if (!created) return io_fail(at(path_, file_path, IoError::from_errno(created.error().value())));
    file = std::move(*created);
    TOLO_TRY_VOID(io_result(durable_.add_directory(directory.get())));
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return io_fail(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return refused();
  return file;
}

IoResult<void> ExtractionDestination::add_written_file(UniqueFd file) {
  return io_result(durable_.add_file(std::move(file)));
}

Result<void> ExtractionDestination::make_durable(std::string_view file_context, std::string_view directory_context) {
  // Files go first, so that a directory is not synced with a name whose bytes may still be
  // unwritten. A failure here returns before any directory is synced.
  if (auto files = io_result(durable_.sync_files()); !files)
    return std::unexpected(wrap_io_error(ErrorCode::state_unavailable, file_context, files.error()));
  if (auto directories = io_result(durable_.sync_directories()); !directories)
    return std::unexpected(wrap_io_error(ErrorCode::state_unavailable, directory_context, directories.error()));
  return {};
}

IoResult<void> write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // May take fewer bytes than offered: if 4 of 10 are written, the next turn offers the
    // remaining 6. Empty input succeeds without a call.
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return io_fail(IoError::from_errno(errno));
    }
    // Without this, a write that takes nothing would repeat forever.
    if (wrote == 0) return io_fail(IoError::other(kWriteWholeText));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

IoResult<void> set_file_mode(int fd, std::uint32_t mode) {
  // Sets the mode on the open file, where the umask that narrowed it at creation has no effect.
  if (int err = tolo::set_mode(fd, static_cast<mode_t>(mode)); err != 0) return io_fail(IoError::from_errno(err));
  return {};
}

}  // namespace tolo
