#include "backups/slot_removal.hpp"

#include <fcntl.h>

#include <string>

#include "storage/fs/tree_removal.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

SysResult<void> remove_pool_entry(std::string_view pool, std::string_view name) {
  UniqueFd pool_fd(::open(std::string(pool).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pool_fd) return sys_fail(errno);
  // The slot's directories are the provider's own: one made read-only is
  // opened up rather than left half removed.
  return remove_tree_at(pool_fd.get(), name, ClosedDirectories::make_owned);
}

}  // namespace tolo
