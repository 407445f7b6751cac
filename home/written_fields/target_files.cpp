/*
 * Shared helpers for working on files in a target: a bounded read beneath the root, a check that a
 * relative path stays inside it, and the errors for failed creations and removals. The read opens
 * the root first and resolves the relative path from that descriptor.
 */
#include "home/written_fields/target_files.hpp"

#include <fcntl.h>

#include <cerrno>

#include "storage/fs/bounded_read.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

std::expected<std::optional<std::string>, FileFailure> read_target_file(std::string_view root,
                                                                        std::string_view relative,
                                                                        std::size_t max_bytes) {
  UniqueFd root_fd(open_held_path(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return std::unexpected(file_failure_from_errno(errno));
  // O_NONBLOCK keeps the open from waiting on a FIFO's writer; the type
  // check then refuses everything but a regular file.
  auto fd = open_beneath(root_fd.get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    // Only a missing file beneath the root gives the empty optional; a root that cannot be opened,
    // even a missing one, was already reported as a failure above.
    if (fd.error().value() == ENOENT) return std::optional<std::string>();
    return std::unexpected(file_failure_from_errno(fd.error().value()));
  }
  auto content = read_bounded_open_file(fd->get(), max_bytes);
  if (!content) return std::unexpected(std::move(content).error());
  return std::optional<std::string>(std::move(*content));
}

Result<std::string> confined_target_path(std::string_view root, std::string_view relative) {
  std::string joined = join_path(root, relative);
  // The path is joined before this test so that the refusal can show it in full.
  if (!is_strict_relative_path(relative)) return fail(ErrorCode::state_unavailable, "{} is not inside {}", joined, root);
  return joined;
}

// The system error's text ends the message and also stands alone as the source, while failed_call
// keeps the number and the verb.
ProviderError cannot_create_error(std::string_view path, int err) {
  ProviderError error{ErrorCode::state_unavailable, fmt::format("cannot create {}: {}", path, errno_text(err)),
                      errno_text(err)};
  error.failed_call = {err, "created"};
  return error;
}

ProviderError cannot_remove_error(std::string_view path, int err) {
  ProviderError error{ErrorCode::state_unavailable, fmt::format("cannot remove {}: {}", path, errno_text(err)),
                      errno_text(err)};
  error.failed_call = {err, "removed"};
  return error;
}

}  // namespace tolo
