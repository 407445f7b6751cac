#include "forward/store/orphaned_leftovers.hpp"

#include <utility>

#include "forward/readers/active_operation.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo::forward {

namespace {

// A call that failed while recovery looked at `path`: named in the message
// and kept as the cause, so that the answer gives the way on.
std::unexpected<ProviderError> cannot_read(int err, std::string_view path) {
  auto failed = fail_call(ErrorCode::state_unavailable, err, "cannot read {}", lossy_utf8(path));
  failed.error().cause = NamedCause{NamedCause::Kind::failed_call, lossy_utf8(path), errno_text(err), err, true};
  return failed;
}

Result<bool> transaction_stands(int control, const std::string& control_path) {
  auto stands = entry_stands_at(control, kTransactionDirectory);
  if (!stands) return cannot_read(stands.error().value(), control_path);
  return *stands;
}

}  // namespace

Result<OrphanedLeftovers> find_orphaned_leftovers(int control, const std::string& control_path,
                                                  const RecordsDatabase* database) {
  OrphanedLeftovers found;
  // A journal that could not be read this time is no leftover: the call
  // that failed is the answer. One that reads but is no journal is the
  // commands' own to refuse.
  std::optional<Journal> journal;
  if (auto read = read_journal_at(control, control_path)) {
    journal = std::move(*read);
  } else if (read.error().failure.category() == std::system_category() && read.error().failure) {
    return fail(std::move(read).error());
  }
  const bool forward_journal = journal && journal->phase == JournalPhase::prepared && !journal->backup_ref;
  const bool transaction = TOLO_TRY(transaction_stands(control, control_path));
  if (!forward_journal && !transaction) return found;

  std::optional<ActiveOperation> active;
  if (database) active = TOLO_TRY(load_active_operation(*database));
  if (forward_journal && (!active || active->id != journal->operation_id))
    found.journal_operation = journal->operation_id;
  // An unfinished operation owns the transaction directory unless it could
  // not have made it: staging makes it only once the journal found there is
  // the operation's own.
  found.transaction = transaction && (!active || (found.journal_operation && !active->staged));
  return found;
}

namespace {

// What the leftovers are, and the way out that moves them.
std::pair<std::string, std::string> orphaned_leftovers_clauses(const OrphanedLeftovers& leftovers,
                                                               const ResolvedTarget& target) {
  const std::string control = target.control_directory();
  const std::string journal = lossy_utf8(join_path(control, kJournalName));
  const std::string transaction = lossy_utf8(join_path(control, kTransactionDirectory));
  const std::string root = lossy_utf8(target.canonical_path);
  constexpr std::string_view way_out =
      "recover-operation --target {} --json moves {} aside into the backup archive, changing nothing else, and "
      "planning and applying then go on from the target as it stands";
  if (!leftovers.journal_operation)
    return {fmt::format("{} belongs to no forward operation the forward store holds as unfinished, so no apply can "
                        "finish what was staged there",
                        transaction),
            fmt::format(fmt::runtime(way_out), root, "it")};
  return {fmt::format("{} belong{} to forward operation {}, which the forward store does not hold as unfinished, so "
                      "no apply can finish it",
                      leftovers.transaction ? journal + " and " + transaction : journal,
                      leftovers.transaction ? "" : "s", lossy_utf8(*leftovers.journal_operation)),
          fmt::format(fmt::runtime(way_out), root, leftovers.transaction ? "them" : "it")};
}

}  // namespace

std::string orphaned_leftovers_note(const OrphanedLeftovers& leftovers, const ResolvedTarget& target) {
  auto [what, way_out] = orphaned_leftovers_clauses(leftovers, target);
  return fmt::format("; {}; {}", what, way_out);
}

void add_orphaned_leftovers_note(ProtocolError& error, const OrphanedLeftovers& leftovers,
                                 const ResolvedTarget& target) {
  auto [what, way_out] = orphaned_leftovers_clauses(leftovers, target);
  error.add(std::move(what));
  error.set_way_out(Clause{std::move(way_out)});
}

std::optional<std::string> orphaned_leftovers_way_out(const ResolvedTarget& target) {
  auto root = open_plain_directory(target.canonical_path);
  if (!root) return std::nullopt;
  auto control = open_directory_held_or_at(root->get(), target.canonical_path, target.control_directory_name);
  if (!control) return std::nullopt;
  auto store = open_forward_records_to_read(target);
  if (!store) return std::nullopt;
  auto found = find_orphaned_leftovers(control->get(), target.control_directory(), *store ? &**store : nullptr);
  if (!found || !found->any()) return std::nullopt;
  return orphaned_leftovers_note(*found, target);
}

ProtocolError name_orphaned_leftovers(ProtocolError error, const ForwardStore& store, const ResolvedTarget& target) {
  // Only the catch-all with nothing said after it: a refusal that names
  // its cause keeps it.
  if (error.reason != ReasonCode::recovery_required || error.mark != FailureMark::catch_all || !error.added.empty() ||
      error.way_out)
    return error;
  auto found = find_orphaned_leftovers(store.control_fd(), target.control_directory(), &store.database());
  if (found && found->any()) add_orphaned_leftovers_note(error, *found, target);
  return error;
}

Result<std::vector<SetAsideRecord>> set_aside_orphaned_leftovers(int control, const std::string& control_path,
                                                                 const RecordsDatabase* database,
                                                                 std::string_view pool) {
  const OrphanedLeftovers found = TOLO_TRY(find_orphaned_leftovers(control, control_path, database));
  std::vector<SetAsideRecord> moved;
  if (!found.any()) return moved;
  // Either may go first: whichever a stop leaves behind stays orphaned, and
  // the next recovery moves it.
  if (found.transaction) {
    auto record = TOLO_TRY(set_aside_record(
        pool, join_path(control_path, kTransactionDirectory),
        "the transaction directory of a forward operation that the forward store does not hold as unfinished"));
    if (record) moved.push_back(std::move(*record));
  }
  if (found.journal_operation) {
    auto record = TOLO_TRY(set_aside_record(
        pool, join_path(control_path, kJournalName),
        fmt::format("the journal of forward operation {}, which the forward store does not hold as unfinished",
                    lossy_utf8(*found.journal_operation))));
    if (record) moved.push_back(std::move(*record));
  }
  // Durable before the answer says they are gone, so that no later change
  // meets them again after a power loss.
  if (!moved.empty()) {
    TOLO_TRY_VOID(flush_directory(join_path(pool, kQuarantineName)));
    TOLO_TRY_VOID(flush_directory(control_path));
  }
  return moved;
}

std::string orphaned_leftovers_detail(const std::vector<SetAsideRecord>& moved) {
  bool journal = false;
  bool transaction = false;
  for (const SetAsideRecord& record : moved) {
    const auto name = file_name(record.path);
    journal = journal || name == kJournalName;
    transaction = transaction || name == kTransactionDirectory;
  }
  const std::string_view what = journal && transaction ? "the journal and the transaction directory"
                                : journal              ? "the journal"
                                                       : "the transaction directory";
  return fmt::format("{} of a forward operation that the forward store does not hold as unfinished, which no apply "
                     "could finish, {} moved aside and kept in the backup archive, with any incomplete captures; "
                     "nothing else in the target was changed: each file that operation changes holds its old or its "
                     "new content, whole, and planning and applying go on from the target as it stands",
                     what, journal && transaction ? "were" : "was");
}

}  // namespace tolo::forward
