/*
 * Lists a directory tree by handing an opened root descriptor to one recursive, depth-first walk;
 * the two public functions differ only in how they reach that root. Each child is opened through
 * its parent's descriptor, and everything that is not a directory is appended to one shared list.
 * The first failure ends the whole walk, and the paths gathered so far are dropped.
 */
#include "storage/tree/walk_relative.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/unicode.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/identity.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace {

Result<void> walk_into(UniqueFd fd, const std::string& directory, const std::string& relative,
                       std::vector<Identity>& ancestors, std::vector<std::string>& out) {
  struct stat self {};
  if (::fstat(fd.get(), &self) != 0) return fail_errno(ErrorCode::state_unavailable, errno, "cannot read {} back", directory);
  // The list holds only the chain from the root to here, so a match means the walk has come back
  // into a directory it is still inside.
  if (std::find(ancestors.begin(), ancestors.end(), identity_of(self)) != ancestors.end())
    return std::unexpected(ProviderError{ErrorCode::state_unavailable, fmt::format("cannot read {} back", directory),
                                         "a symbolic link leads back to its own ancestor"});
  auto listing = DirectoryListing::open(fd.get());
  if (!listing) return fail_errno(ErrorCode::state_unavailable, listing.error().value(), "cannot read {} back", directory);

  // Pushed after the check, or the directory would match itself. Error returns skip the pop, which
  // does no harm because they end the whole walk.
  ancestors.push_back(identity_of(self));
  while (true) {
    auto next = listing->next();
    if (!next)
      return fail_call(ErrorCode::state_unavailable, next.error().value(), "cannot read an entry of {}", directory);
    // The outer result tells a read error, the inner one the end of the listing.
    if (!*next) break;
    const std::string& name = **next;
    // The converted text serves the answer and the staging test; system calls keep the raw name,
    // since the text may differ from it.
    const std::string text = lossy_utf8(name);
    if (is_staging_name(text)) continue;
    std::string child_relative = relative + "/" + text;
    const std::string child = join_path(directory, name);
    struct stat st {};
    // An entry that cannot be examined is not an error here: it counts as no directory and is
    // listed.
    const bool seen = ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // What is listed here is what a restore or an install then copies; a
    // link would carry content from elsewhere, so it is refused.
    if (seen && S_ISLNK(st.st_mode))
      return fail(ErrorCode::integrity_mismatch, "{} is a symbolic link and is not read through", lossy_utf8(child));
    if (seen && S_ISDIR(st.st_mode)) {
      // Reached from the directory listed, never through a link.
      UniqueFd below(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // An entry replaced by a link after it was examined fails here, because O_NOFOLLOW refuses
      // it.
      if (!below) return fail_errno(ErrorCode::state_unavailable, errno, "cannot read {} back", child);
      TOLO_TRY_VOID(walk_into(std::move(below), child, child_relative, ancestors, out));
    } else {
      out.push_back(std::move(child_relative));
    }
  }
  ancestors.pop_back();
  return {};
}

ProtocolResult<std::vector<std::string>> walk_relative_from(UniqueFd fd, std::string_view directory, std::string_view prefix) {
  std::vector<std::string> out;
  std::vector<Identity> ancestors;
  TOLO_TRY_PROTOCOL(walk_into(std::move(fd), std::string(directory), std::string(prefix), ancestors, out));
  return out;
}

}  // namespace

ProtocolResult<std::vector<std::string>> walk_tree_relative(std::string_view directory, std::string_view prefix) {
  UniqueFd fd(open_held_path(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(to_protocol_error(ProviderError{
        ErrorCode::state_unavailable, fmt::format("cannot read {} back", directory), errno_text(errno)}));
  return walk_relative_from(std::move(fd), directory, prefix);
}

ProtocolResult<std::vector<std::string>> walk_storage_tree_relative(std::string_view directory,
                                                                    std::string_view prefix) {
  auto fd = open_link_free(directory, O_RDONLY | O_DIRECTORY);
  // ELOOP is told apart before the general failure, so that a link on the way gets its own error.
  if (!fd && fd.error().value() == ELOOP) return std::unexpected(to_protocol_error(storage_link_error(directory)));
  if (!fd)
    return std::unexpected(to_protocol_error(ProviderError{
        ErrorCode::state_unavailable, fmt::format("cannot read {} back", directory), errno_text(fd.error().value())}));
  return walk_relative_from(std::move(*fd), directory, prefix);
}

}  // namespace tolo
