/*
 * Makes file contents and directory entries durable, either at once with fsync or by handing them
 * to the batch open in this thread. The flushing functions ask DeferredDurability::current()
 * first, so callers look the same in both cases. While a batch is open, a result of 0 means only
 * that it accepted the flush; durability comes with its finish(). Failures travel as errno values
 * until flush_directory turns them into a ProviderError.
 */
#include "storage/atomic/fsync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <sys/stat.h>

#include "storage/atomic/durable_batch.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace {

// Hands the flush of `fd` to the thread's deferred batch: a directory is
// noted, a file's writeback starts on a descriptor of its own. 0 or the
// errno of the failure.
int defer_flush(DurableBatch& batch, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    auto noted = batch.add_directory(fd, st.st_dev);
    return noted ? 0 : noted.error().value();
  }
  // The caller keeps `fd`, so the batch gets a duplicate it can own. The lower bound of 3 keeps
  // the copy off the standard descriptors 0 to 2.
  UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!held) return errno;
  auto added = batch.add_file(std::move(held), st.st_dev);
  return added ? 0 : added.error().value();
}

}  // namespace

int fsync_retrying(int fd) {
  if (DurableBatch* batch = DeferredDurability::current()) return defer_flush(*batch, fd);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int flush_and_close(UniqueFd fd, const Sha256Digest* written) {
  if (DurableBatch* batch = DeferredDurability::current()) {
    auto added = written ? batch->add_written_file(std::move(fd), *written) : batch->add_file(std::move(fd));
    return added ? 0 : added.error().value();
  }
  while (::fsync(fd.get()) != 0)
    if (errno != EINTR) return errno;
  // release() gives up ownership first, so the destructor does not close the same number again.
  // EINTR is not retried here: Linux has already freed the descriptor by then.
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

bool placed_files_noted() {
  const DurableBatch* batch = DeferredDurability::current();
  return batch && batch->notes_placed_files();
}

int write_placed_notes_before_naming() {
  DurableBatch* batch = DeferredDurability::current();
  if (!batch) return 0;
  auto written = batch->write_placed_notes();
  return written ? 0 : written.error().value();
}

int fsync_directory_at(int dir_fd) {
  if (DurableBatch* batch = DeferredDurability::current()) {
    auto noted = batch->add_directory(dir_fd);
    return noted ? 0 : noted.error().value();
  }
  UniqueFd self(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self) return errno;
  // No batch is open at this point, so this goes straight to the fsync loop.
  return fsync_retrying(self.get());
}

int fsync_directory_made_beneath_anchor(int dir_fd) {
  if (DurableBatch* batch = DeferredDurability::current()) {
    batch->add_directory_on_anchor_filesystem();
    return 0;
  }
  // Without a batch the descriptor itself is synced, so it must not be a path-only one, which
  // fsync refuses with EBADF.
  return fsync_retrying(dir_fd);
}

ProviderError directory_flush_error(std::string_view path, int err) {
  ProviderError error{ErrorCode::state_unavailable, fmt::format("cannot flush directory {}: {}", path, errno_text(err)),
                      errno_text(err)};
  error.failed_call = {err, "flushed"};
  return error;
}

Result<void> flush_directory(std::string_view path) {
  auto fd = open_link_free(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(directory_flush_error(path, fd.error().value()));
  if (int err = fsync_retrying(fd->get()); err != 0) return fail(directory_flush_error(path, err));
  return {};
}

void fsync_directory(std::string_view path) {
  auto fd = open_link_free(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  fsync_retrying(fd->get());
}

}  // namespace tolo
