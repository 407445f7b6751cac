#include "forward/readers/transaction_journal.hpp"

#include "forward/records/journal_text.hpp"
#include "storage/fs/stable_read.hpp"

namespace tolo::forward {

Result<std::optional<Journal>> decode_transaction_journal(const ForwardStore& store) {
  TOLO_TRY_VOID(recheck_held_directory(store));
  const Observation observed = TOLO_TRY(observe_entry_stably(store.control_fd(), kJournalName));
  if (!observed.file) return std::optional<Journal>();
  return std::optional<Journal>(TOLO_TRY(decode_journal_text(observed.content)));
}

}  // namespace tolo::forward
