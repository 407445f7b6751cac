#include "forward/store/engine_view.hpp"

#include <fcntl.h>

#include "forward/readers/active_operation.hpp"
#include "forward/readers/completed_ledger.hpp"
#include "forward/readers/transaction_journal.hpp"
#include "forward/request/refusal_cause.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "forward/store/forward_store.hpp"
#include "forward/store/orphaned_leftovers.hpp"
#include "forward/store/store_set_aside.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/records/damage_proof.hpp"

namespace tolo::forward {

ProtocolResult<void> refuse_unfinished_operation(const ResolvedTarget& target) {
  auto store = open_forward_records_to_read(target);
  // A write stopped before its end that only a writer undoes keeps every
  // reader out, and the store may hold an operation all the same.
  if (!store && store.error().failure == sqlite_result(SQLITE_READONLY_ROLLBACK))
    return std::unexpected(to_protocol_error(std::move(store).error()));
  if (!store || !*store) return {};
  auto loaded = load_active_operation(**store);
  if (!loaded) return std::unexpected(name_damaged_store(to_protocol_error(std::move(loaded).error()), target));
  const auto& active = *loaded;
  if (!active) return {};
  // A control directory that cannot be looked into leaves cancellation
  // unnamed; the refusal stands.
  auto control = open_link_free(target.control_directory(), O_RDONLY | O_DIRECTORY);
  return refuse(ReasonCode::recovery_required, "{}",
                unfinished_operation_note(*active, ", and a change on the backup path now could leave it unable to "
                                                   "finish, so no effect was made",
                                          control ? control->get() : -1));
}

ProtocolResult<void> refuse_under_set_aside_operation(const HarnessDescriptor& descriptor,
                                                      const ResolvedTarget& target) {
  auto store = open_forward_records_to_read(target);
  if (!store) return {};
  auto control = open_link_free(target.control_directory(), O_RDONLY | O_DIRECTORY);
  if (!control) return {};
  auto looked = set_aside_operation_note(
      descriptor, target, control->get(), *store ? &**store : nullptr, "", "",
      ", and a change on the backup path now could leave it unable to finish, so no effect was made");
  // A call that failed while looking is named, with the path it was given.
  if (!looked) return std::unexpected(name_refusal_cause(std::move(looked).error(), ForwardCommand::plan));
  const std::optional<std::string>& note = *looked;
  if (!note) return {};
  return refuse(ReasonCode::recovery_required, "{}", *note);
}

ProtocolResult<void> refuse_lost_written_fields(const ResolvedTarget& target, ProviderRecords& records) {
  const std::string relative = join_path(target.control_directory_name, kWrittenFieldsName);
  // What cannot be read here proves nothing; what reads it next names it.
  auto observed = read_file_stably(target.canonical_path, relative);
  if (!observed) return {};
  if (observed->file) {
    const std::optional<WrittenFields> record = parse_written_fields(observed->content);
    if (!record || !record->empty()) return {};
  }
  auto state = records.state();
  if (!state || !(*state)->current_state()) return {};
  auto ledger = read_completed_ledger(target, **state);
  if (!ledger || !*ledger || (*ledger)->empty()) return {};
  return refuse(ReasonCode::stale,
                "forward configuration requires the original bound plan and unchanged owned state; {} {}, but the "
                "forward store's record of operation {} names keys this provider owns in {}, so the record that "
                "held them was lost; run recover-operation --target {} --json to rebuild it",
                lossy_utf8(join_path(target.canonical_path, relative)), observed->file ? "holds no entry" : "is absent",
                (*state)->current_state()->operation_id, lossy_utf8((*ledger)->begin()->first),
                lossy_utf8(target.canonical_path));
}

namespace {

// The control directory of `target`, walked to without following a link
// and held for what is read beneath it.
SysResult<UniqueFd> control_directory(const ResolvedTarget& target) {
  return open_link_free(target.control_directory(), O_RDONLY | O_DIRECTORY);
}

// What follows the guard's refusal of a forward operation's leftovers when
// the store that says whose they are could not be read this time: the store,
// the failure, and what then gets on. A busy store, or a write stopped
// before its end that only a writer undoes, are left to what names them.
// The journal names the operation, read beneath the control directory
// `control` holds; a call that failed there is named beside the store's.
std::optional<std::string> unread_store_note(const ProviderError& error, const ResolvedTarget& target,
                                             const SysResult<UniqueFd>& control) {
  if (error.code == ErrorCode::lock_unavailable || error.failure == sqlite_result(SQLITE_READONLY_ROLLBACK) ||
      proves_damage(error))
    return std::nullopt;
  const std::string store = lossy_utf8(join_path(target.control_directory(), kForwardStoreDirectory));
  std::string whose = "the forward operation they belong to";
  std::string unread_journal;
  if (!control) {
    unread_journal = fmt::format(", and {} could not be opened either: {}", lossy_utf8(target.control_directory()),
                                 errno_text(control.error().value()));
  } else if (auto journal = read_journal_at(control->get(), target.control_directory()); !journal) {
    const ProviderError& failed = journal.error();
    const bool call = failed.failure.category() == std::system_category() && failed.failure;
    // A failed call by its system error; else what was met, its fixed text.
    const std::string what = call ? errno_text(failed.failure.value()) : failed.message;
    unread_journal = fmt::format(", and {} could not be read either: {}",
                                 lossy_utf8(join_path(target.control_directory(), kJournalName)), what);
  } else if (*journal) {
    whose = fmt::format("forward operation {}", lossy_utf8((*journal)->operation_id));
  }
  return fmt::format("; the forward store {} could not be read: {}{}, so whether it holds {} as unfinished is not "
                     "known; nothing was changed: once it can be read, the same apply-operation of that operation's "
                     "plan finishes it while the store holds it, and recover-operation --target {} --json moves its "
                     "leftovers aside into the backup archive when it does not",
                     join_path(store, kForwardStoreFiles.back()), unread_store_cause(error, store), unread_journal,
                     whose, lossy_utf8(target.canonical_path));
}

}  // namespace

std::optional<std::string> leftovers_way_out(const ResolvedTarget& target) {
  if (auto note = unopenable_store_way_out(target)) return note;
  if (auto note = orphaned_leftovers_way_out(target)) return note;
  // The leftovers are the unfinished operation's: recovery leaves it be, and
  // only its own apply (or cancellation) ends it, so that is named first.
  auto control = control_directory(target);
  auto store = open_forward_records_to_read(target);
  if (!store) return unread_store_note(store.error(), target, control);
  if (!*store) return std::nullopt;
  auto active = load_active_operation(**store);
  if (!active) return unread_store_note(active.error(), target, control);
  if (!*active) return std::nullopt;
  return "; " + unfinished_operation_note(**active, ", and recover-operation leaves it as it stands",
                                          control ? control->get() : -1);
}

ForwardEngineView engine_view() {
  return ForwardEngineView{leftovers_way_out, [](const ResolvedTarget& target, ProviderRecords&) {
                             return refuse_unfinished_operation(target);
                           }};
}

ForwardEngineView engine_view(const HarnessDescriptor& descriptor) {
  return ForwardEngineView{leftovers_way_out,
                           [&descriptor](const ResolvedTarget& target, ProviderRecords& records) -> ProtocolResult<void> {
                             TOLO_TRY(refuse_unfinished_operation(target));
                             TOLO_TRY(refuse_under_set_aside_operation(descriptor, target));
                             return refuse_lost_written_fields(target, records);
                           }};
}

}  // namespace tolo::forward
