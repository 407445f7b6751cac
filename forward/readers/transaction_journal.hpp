#pragma once
// The journal the engine published in the control directory, read back
// through the store's held control directory.

#include <optional>
#include <string>
#include <vector>

#include "forward/store/forward_store.hpp"
#include "model/harness_descriptor.hpp"
#include "storage/records/records_database.hpp"
#include "platform/errors.hpp"
#include "setup-core/src/journal/journal.hpp"

namespace tolo::forward {

// None when no "journal.json" stands in the control directory; otherwise
// the journal, decoded exactly as the engine writes it (decode_journal_text),
// or the forward catch-all.
Result<std::optional<Journal>> decode_transaction_journal(const ForwardStore& store);

// The name under which recovery keeps, in the backup archive, the journal
// of an operation it set aside unfinished with a store it could not read
// ("{name}-{k}"); a leftover journal no operation holds is kept as
// "journal.json-{k}".
inline constexpr std::string_view kUnfinishedJournalName = "unfinished-journal.json";

// A forward journal the backup archive keeps, with its name there.
struct KeptJournal {
  std::string name;
  Journal journal;
};

// The forward journals (naming no backup) that the backup archive of the
// control directory `control_fd` keeps as "{kept_as}-{k}", in listing
// order. An entry that does not read as one proves nothing and is passed
// over; a failed call opening or listing the archive is the error.
Result<std::vector<KeptJournal>> journals_kept_in_archive(int control_fd, std::string_view kept_as);

// Whether the archive keeps, under either name, the journal of operation
// `operation_id` planned as `plan_digest`: recovery moved it there with its
// store or as a leftover while that operation was unfinished, so files it
// changes may already hold what it writes.
// With `unfinished_only`, only as kUnfinishedJournalName: the operation
// was not finished from its staged records either.
Result<bool> journal_kept_in_archive(int control_fd, std::string_view operation_id, std::string_view plan_digest,
                                     bool unfinished_only = false);

// An install or replace, set aside unfinished by recovery with a store it
// could not read, may have put keys into files that no record names now;
// a remove admitted before it would answer verified over them (also where
// it changed a recorded file, so that its plan no longer binds the target:
// nothing but that plan names what it put into files of the user's), and a
// change on the backup path could leave it unable to finish. Gives the note
// (without a leading "; ") naming the first such operation the archive of
// the control directory `control_fd` keeps (kUnfinishedJournalName) that
// is not operation `operation_id` planned as `plan_digest` and of which
// `database` (none: no store) holds no row of its operation id, the same
// operation having finished it since; `why` follows what it may have
// written. Nor is it named to `operation` (non-empty: the kind of operation
// asked for) under its own operation id: that operation planned again,
// should its plan be lost, with the bundle it applied, which takes each file
// proved to hold exactly what that bundle puts there as already changed
// (planned_again_in_archive). The note names that road. None when there is
// none.
ProtocolResult<std::optional<std::string>> set_aside_operation_note(const HarnessDescriptor& descriptor,
                                                                    const ResolvedTarget& target, int control_fd,
                                                                    const RecordsDatabase* database,
                                                                    std::string_view operation_id,
                                                                    std::string_view plan_digest,
                                                                    std::string_view why,
                                                                    std::string_view operation = "");

// Whether the archive keeps as kUnfinishedJournalName the journal of an
// `operation` (install or replace) under `operation_id`, whatever plan it
// was: the same operation planned again once its plan was lost may find
// files already holding what it writes.
Result<bool> planned_again_in_archive(int control_fd, std::string_view operation_id, std::string_view operation);

}  // namespace tolo::forward
