#include "forward/staging/convergence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "storage/atomic/fsync.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/entry_walk.hpp"
#include "storage/fs/observe_file.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo::forward {

namespace {

std::unexpected<ProviderError> changed() { return std::unexpected(forward_configuration_changed_error()); }
std::unexpected<ProviderError> changed_errno(int err) { return std::unexpected(forward_error_from_errno(err)); }

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<void> check_recorded_parents(const Observation& before, const ParentMap& current) {
  for (const auto& [path, identity] : before.parents) {
    auto found = current.find(path);
    if (found == current.end() || found->second != identity) return changed();
  }
  return {};
}

bool stamp_matches_image(const std::optional<Stamp>& stamp, const DesiredFile* image) {
  if (!stamp || !image) return !stamp && !image;
  return stamp->length == image->content().size() && stamp->mode == image->mode() &&
         stamp->digest == sha256_prefixed_hex(image->content());
}

Result<void> write_file_image(int transaction_fd, std::string_view staging_name, const DesiredFile& image) {
  const std::string name(staging_name);
  const std::optional<ObservedFile> left = TOLO_TRY(observe_file(transaction_fd, name));
  if (left && !image.content().starts_with(left->content)) return changed();

  const int create = left ? 0 : O_CREAT | O_EXCL;
  UniqueFd fd(::openat(transaction_fd, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | create, 0600));
  if (!fd) return changed_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return changed_errno(errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (left && identity_of(st) != left->stamp.identity)) return changed();

  if (::ftruncate(fd.get(), 0) != 0) return changed_errno(errno);
  if (auto written = write_all(fd.get(), image.content()); !written) return changed_errno(written.error().value());
  if (::fchmod(fd.get(), image.mode() & 07777) != 0) return changed_errno(errno);
  if (int err = fsync_retrying(fd.get()); err != 0) return changed_errno(err);
  return sync_directory(transaction_fd);
}

Result<void> converge_entry(int anchor_fd, int transaction_fd, std::string_view staging_name,
                            const EntryChange& change) {
  const Observation current = TOLO_TRY(observe_entry_stably(anchor_fd, change.path));
  TOLO_TRY_VOID(check_recorded_parents(change.before, current.parents));
  if (stamp_matches_image(current.file, change.image)) return {};
  if (current.file != change.before.file) return changed();

  EntryWalk walk = TOLO_TRY(walk_entry_parents(anchor_fd, change.path, change.image != nullptr));
  if (!walk.parent) return changed();
  const std::string name(last_component(change.path));
  if (change.image) TOLO_TRY_VOID(write_file_image(transaction_fd, staging_name, *change.image));

  const Observation ready = TOLO_TRY(observe_entry_stably(anchor_fd, change.path));
  if (ready.file != current.file || ready.parents != walk.parents) return changed();

  if (change.image) {
    const std::string staged(staging_name);
    if (::renameat(transaction_fd, staged.c_str(), walk.parent.get(), name.c_str()) != 0) return changed_errno(errno);
  } else if (::unlinkat(walk.parent.get(), name.c_str(), 0) != 0) {
    return changed_errno(errno);
  }
  TOLO_TRY_VOID(sync_directory(walk.parent.get()));
  TOLO_TRY_VOID(sync_directory(transaction_fd));

  const Observation done = TOLO_TRY(observe_entry_stably(anchor_fd, change.path));
  if (done.parents != walk.parents || !stamp_matches_image(done.file, change.image)) return changed();
  return {};
}

}  // namespace tolo::forward
