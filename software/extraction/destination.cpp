#include "software/extraction/destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "software/extraction/entry_paths.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {
namespace {

std::unexpected<IoError> refused() { return io_fail(IoError::other(kDestinationRefusalText)); }

}  // namespace

IoResult<void> io_result(SysResult<void> result) {
  if (!result) return io_fail(IoError::from(result.error()));
  return {};
}

bool find_archive_entry(const std::vector<ExtractedEntry>& entries, std::string_view path) {
  for (const ExtractedEntry& entry : entries)
    if (!entry.directory && entry.path == path) return true;
  return false;
}

IoResult<UniqueFd> open_destination_directory(int destination, std::string_view relative, DurableBatch& durable) {
  UniqueFd current(::fcntl(destination, F_DUPFD_CLOEXEC, 3));
  if (!current) return io_fail(IoError::from_errno(errno));
  for (std::string_view component : path_components(relative)) {
    if (component == ".") continue;
    if (!is_plain_name(component)) return refused();
    TOLO_TRY_VOID(check_portable_name(component));
    const std::string name(component);
    if (::mkdirat(current.get(), name.c_str(), 0777) == 0) {
      TOLO_TRY_VOID(io_result(durable.add_directory(current.get())));
    } else if (errno != EEXIST) {
      return io_fail(IoError::from_errno(errno));
    }
    auto next = open_beneath(current.get(), name, O_PATH | O_DIRECTORY);
    if (!next) return io_fail(IoError::from(next.error()));
    struct stat st;
    if (::fstat(next->get(), &st) != 0) return io_fail(IoError::from_errno(errno));
    current = std::move(*next);
  }
  return current;
}

IoResult<UniqueFd> create_destination_file(int destination, std::string_view relative, DurableBatch& durable) {
  const std::optional<std::string_view> name = file_name(relative);
  if (!name || !is_plain_name(*name)) return refused();
  TOLO_TRY_VOID(check_portable_name(*name));
  UniqueFd parent = TOLO_TRY(open_destination_directory(destination, parent_path(relative).value_or(""), durable));
  const std::string owned(*name);
  UniqueFd file(::openat(parent.get(), owned.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                         0666));
  if (!file) return io_fail(IoError::from_errno(errno));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return io_fail(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return refused();
  TOLO_TRY_VOID(io_result(durable.add_directory(parent.get())));
  return file;
}

IoResult<void> write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return io_fail(IoError::from_errno(errno));
    }
    if (wrote == 0) return io_fail(IoError::other(kWriteWholeText));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

IoResult<void> set_file_mode(int fd, std::uint32_t mode) {
  while (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
    if (errno != EINTR) return io_fail(IoError::from_errno(errno));
  return {};
}

Result<void> make_extraction_durable(DurableBatch& durable, std::string_view file_context,
                                     std::string_view directory_context) {
  if (auto files = io_result(durable.sync_files()); !files)
    return std::unexpected(wrap_io_error(ErrorCode::state_unavailable, file_context, files.error()));
  if (auto directories = io_result(durable.sync_directories()); !directories)
    return std::unexpected(wrap_io_error(ErrorCode::state_unavailable, directory_context, directories.error()));
  return {};
}

}  // namespace tolo
