#include "backups/backup_pool.hpp"

#include <sys/stat.h>

#include "backups/backup_ref.hpp"
#include "home/local_files.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

Result<std::vector<std::string>> list_slot_directories(std::string_view pool) {
  auto names = list_directory_names(pool, /*follow_link=*/true);
  if (!names) {
    const auto& f = names.error();
    if (!f.while_reading && f.failure.absent()) return std::vector<std::string>{};
    std::string message = f.while_reading ? fmt::format("cannot read an entry of {}", lossy_utf8(pool))
                                          : fmt::format("cannot list {}", lossy_utf8(pool));
    return fail(ProviderError{ErrorCode::state_unavailable, std::move(message), f.failure.cause});
  }
  std::vector<std::string> slots;
  for (const auto& name : *names) {
    if (!is_valid_utf8(name) || !is_backup_slot_ref(name)) continue;
    std::string path = join_path(pool, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) slots.push_back(std::move(path));
  }
  return slots;
}

}  // namespace tolo
