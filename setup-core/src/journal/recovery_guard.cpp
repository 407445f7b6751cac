#include "setup-core/src/journal/recovery_guard.hpp"

#include <sys/stat.h>

#include "setup-core/src/journal/journal.hpp"

namespace tolo {

Result<void> require_no_pending_recovery(std::string_view control_directory, std::string_view transaction_path,
                                         const std::vector<std::string>& incomplete_slots) {
  auto journal = TOLO_TRY(read_journal(control_directory));
  if (journal)
    return fail(ErrorCode::recovery_required, "operation {} is journaled as {}; run recovery before planning",
                journal->operation_id, display_journal_phase(journal->phase));
  struct stat st {};
  if (::stat(std::string(transaction_path).c_str(), &st) == 0)
    return fail(ErrorCode::recovery_required, "a transaction directory remains at {}; run recovery before planning",
                transaction_path);
  if (!incomplete_slots.empty())
    return fail(ErrorCode::recovery_required, "backup slot {} is incomplete; run recovery before planning",
                incomplete_slots.front());
  return {};
}

}  // namespace tolo
