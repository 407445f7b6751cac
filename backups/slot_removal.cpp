#include "backups/slot_removal.hpp"

#include <fcntl.h>

#include <string>

#include "storage/fs/link_free.hpp"
#include "storage/fs/tree_removal.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

SysResult<void> remove_pool_entry(std::string_view pool, std::string_view name) {
  // The pool is reached as the rest of the provider's storage is, never
  // through a link: one swapped in would carry the removal elsewhere.
  auto pool_fd = open_link_free(pool, O_RDONLY | O_DIRECTORY);
  if (!pool_fd) return std::unexpected(pool_fd.error());
  // The slot's directories are the provider's own: one made read-only is
  // opened up rather than left half removed.
  return remove_tree_at(pool_fd->get(), name, ClosedDirectories::make_owned);
}

}  // namespace tolo
