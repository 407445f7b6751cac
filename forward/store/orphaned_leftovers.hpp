#pragma once
// What a forward operation leaves in the control directory while it runs,
// its journal and its transaction directory, is finished or retired only
// through that operation's row in the forward store. When the store holds
// no unfinished operation they belong to (the store was deleted or made
// anew, or the operation ended or was never recorded in it), no apply can
// finish or retire them, and they would refuse every plan for good.
// Recovery moves them aside whole into the backup archive, and the refusals
// that meet them say so.

#include <optional>
#include <string>
#include <vector>

#include "backups/incomplete_slots.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"
#include "storage/records/records_database.hpp"

namespace tolo::forward {

struct OrphanedLeftovers {
  // "journal.json" is a forward journal (prepared, naming no backup) whose
  // operation is not the store's unfinished one: the operation it names.
  std::optional<std::string> journal_operation;
  // "transaction" stands, as anything, and no unfinished operation can own
  // it: none is, or the one that is could not have staged it while the
  // orphaned journal stood.
  bool transaction = false;

  bool any() const { return journal_operation.has_value() || transaction; }
};

// The leftovers in the control directory `control` (at `control_path`) that
// the store `database` (null when the target has none) holds no unfinished
// operation of. A journal that does not read as one is judged by no one
// here: the commands that meet it refuse it with its own error. A call that
// failed while it was read is the error: nothing is called orphaned on it.
Result<OrphanedLeftovers> find_orphaned_leftovers(int control, const std::string& control_path,
                                                  const RecordsDatabase* database);

// What follows a refusal that meets them, for `target`:
//   "; {journal} and {transaction} belong to forward operation {id}, which
//   the forward store does not hold as unfinished, so no apply can finish it;
//   recover-operation --target {target} --json moves them aside into the backup
//   archive, changing nothing else, and planning and applying then go on
//   from the target as it stands"
// (the journal alone: "{journal} belongs ... moves it aside ..."); the
// transaction directory alone: "; {transaction} belongs to no forward
// operation the forward store holds as unfinished, so no apply can finish
// what was staged there; recover-operation ... moves it aside ...".
std::string orphaned_leftovers_note(const OrphanedLeftovers& leftovers, const ResolvedTarget& target);
// The same said after `error`: what the leftovers are added, the
// recover-operation that moves them as its way out.
void add_orphaned_leftovers_note(ProtocolError& error, const OrphanedLeftovers& leftovers,
                                 const ResolvedTarget& target);

// Read as planning reads (the store opened to read; nothing locked,
// created or changed): the note for the leftovers of `target`; none when
// there are none, or when the store cannot be read (busy or damaged, which
// the command meets and names itself).
std::optional<std::string> orphaned_leftovers_way_out(const ResolvedTarget& target);

// A refusal of a forward run over `store`: when it is the bare catch-all
// and orphaned leftovers stand, which is then what stopped the run, it goes
// on with their note.
ProtocolError name_orphaned_leftovers(ProtocolError error, const ForwardStore& store, const ResolvedTarget& target);

// Under the target lock the caller holds, with the store opened to write
// (null when the target has none): moves the orphaned leftovers into the
// quarantine of `pool`, the transaction directory first, each whole with
// the reason it went, and flushes both directories. None moved when there
// are none.
Result<std::vector<SetAsideRecord>> set_aside_orphaned_leftovers(int control, const std::string& control_path,
                                                                 const RecordsDatabase* database,
                                                                 std::string_view pool);

// Recovery's detail once `moved` (what set_aside_orphaned_leftovers moved)
// is done.
std::string orphaned_leftovers_detail(const std::vector<SetAsideRecord>& moved);

}  // namespace tolo::forward
