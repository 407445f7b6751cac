#include "storage/fs/durable_remove.hpp"

#include <unistd.h>

#include <string>

#include "storage/atomic/fsync.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

SysResult<void> remove_file_and_sync_parent(std::string_view path) {
  const std::string owned(path);
  if (::unlink(owned.c_str()) != 0) return sys_fail(errno);
  if (std::optional<std::string> parent = parent_path(path))
    fsync_directory(parent->empty() ? std::string(".") : *parent);
  return {};
}

}  // namespace tolo
