#include "forward/readers/transaction_journal.hpp"

#include "forward/records/journal_text.hpp"
#include "backups/backup_pool.hpp"
#include "backups/incomplete_slots.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/stable_read.hpp"

namespace tolo::forward {

Result<std::optional<Journal>> decode_transaction_journal(const ForwardStore& store) {
  TOLO_TRY_VOID(recheck_held_directory(store));
  const Observation observed = TOLO_TRY(observe_entry_stably(store.control_fd(), kJournalName));
  if (!observed.file) return std::optional<Journal>();
  return std::optional<Journal>(TOLO_TRY(decode_journal_text(observed.content)));
}

Result<bool> journal_kept_in_archive(int control_fd, std::string_view operation_id, std::string_view plan_digest) {
  const std::string archive_path = join_path(kBackupPoolName, kQuarantineName);
  auto archive = open_directory_at(control_fd, archive_path);
  if (!archive) {
    const int err = archive.error().value();
    // Nothing there, or something no recovery made: no journal kept.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return false;
    return std::unexpected(forward_error_at(err, control_fd, archive_path));
  }
  auto names = list_names_at(archive->get());
  if (!names) return std::unexpected(forward_error_at(names.error().failure.err, control_fd, archive_path));
  constexpr std::string_view kept_as = "journal.json-";
  for (const std::string& name : *names) {
    if (!name.starts_with(kept_as) || name.size() == kept_as.size() ||
        name.find_first_not_of("0123456789", kept_as.size()) != std::string::npos)
      continue;
    auto observed = observe_entry_stably(archive->get(), name);
    if (!observed || !observed->file) continue;
    auto journal = decode_journal_text(observed->content);
    if (journal && !journal->backup_ref && journal->operation_id == operation_id &&
        journal->plan_digest == plan_digest)
      return true;
  }
  return false;
}

}  // namespace tolo::forward
