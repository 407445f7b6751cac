#include "storage/fs/durable_remove.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "storage/atomic/fsync.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

SysResult<void> remove_file_and_sync_parent(std::string_view path) {
  const std::optional<std::string> parent = parent_path(path);
  const std::optional<std::string_view> name = file_name(path);
  if (!parent || !name) {
    if (::unlink(std::string(path).c_str()) != 0) return sys_fail(errno);
    return {};
  }
  // Unlinked beneath its directory, reached as every path beneath a held
  // root is, and flushed through the same descriptor.
  const std::string directory = parent->empty() ? std::string(".") : *parent;
  UniqueFd fd(open_held_path(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sys_fail(errno);
  if (::unlinkat(fd.get(), std::string(*name).c_str(), 0) != 0) return sys_fail(errno);
  if (int err = fsync_retrying(fd.get()); err != 0) return sys_fail(err);
  return {};
}

}  // namespace tolo
