#include "forward/store/store_set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "forward/store/forward_store.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

namespace {

constexpr std::string_view kForwardDirectory = "forward";

// Whether `name` stands in the directory `dir` (as anything, a link too).
SysResult<bool> entry_exists(int dir, std::string_view name) {
  struct stat st {};
  if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return sys_fail(errno);
}

}  // namespace

Result<std::optional<SetAsideRecord>> set_aside_unopenable_store(const ResolvedTarget& target, std::string_view pool) {
  const std::string control = target.control_directory();
  auto control_fd = open_link_free(control, O_RDONLY | O_DIRECTORY);
  if (!control_fd)
    return fail_errno(ErrorCode::state_unavailable, control_fd.error().value(), "cannot read {}", control);
  for (std::string_view name : {kForwardDirectory, forward::kTransactionDirectory, kJournalName}) {
    auto exists = entry_exists(control_fd->get(), name);
    if (!exists) return fail_errno(ErrorCode::state_unavailable, exists.error().value(), "cannot read {}", control);
    if (*exists != (name == kForwardDirectory)) return std::optional<SetAsideRecord>();
  }

  UniqueFd root = TOLO_TRY(open_plain_directory(target.canonical_path));
  const Identity root_identity = TOLO_TRY(stat_open_descriptor(root.get()));
  auto opened = open_forward_records(control_fd->get(), root_identity);
  if (opened || opened.error().code == ErrorCode::lock_unavailable) return std::optional<SetAsideRecord>();

  const ProviderError& error = opened.error();
  std::string reason = fmt::format("the forward store cannot be opened: {}", unopenable_store_cause(error));
  return set_aside_record(pool, join_path(control, kForwardDirectory), std::move(reason));
}

}  // namespace tolo
