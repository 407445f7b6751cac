/*
 * Collects a directory's names into one vector, from a descriptor the caller holds or from a path
 * opened here just for the call. The path form passes its descriptor to the other, so both read
 * and report alike.
 */
#include "storage/fs/directory_names.hpp"

#include <fcntl.h>

#include "storage/fs/dir_listing.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

std::expected<std::vector<std::string>, ListingFailure> list_names_at(int dir_fd) {
  auto listing = DirectoryListing::open(dir_fd);
  if (!listing) return std::unexpected(ListingFailure{false, file_failure_from_errno(listing.error().value())});
  std::vector<std::string> names;
  while (true) {
    auto name = listing->next();
    if (!name) return std::unexpected(ListingFailure{true, file_failure_from_errno(name.error().value())});
    // Success holding no name marks the end of the listing; after a read error the names gathered
    // so far are dropped.
    if (!*name) return names;
    names.push_back(std::move(**name));
  }
}

std::expected<std::vector<std::string>, ListingFailure> list_directory_names(std::string_view directory,
                                                                            bool follow_link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(open_held_path(directory, flags));
  if (!fd) return std::unexpected(ListingFailure{false, file_failure_from_errno(errno)});
  return list_names_at(fd.get());
}

}  // namespace tolo
