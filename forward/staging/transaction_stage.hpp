#pragma once
// Staging an admitted operation: the private directory "transaction" in the
// control directory, its identity recorded as the operation's stage, and the
// operation's journal published through it. Each step is recognised when a
// repeated run finds it done, so staging after a crash anywhere completes.

#include <cstdint>
#include <string_view>

#include "forward/readers/operation_row.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/errors.hpp"
#include "storage/fs/identity.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo::forward {

inline constexpr std::string_view kTransactionDirectory = "transaction";

// Gives the open transaction directory, whose identity equals the row's
// stage. Before the journal is published every recorded entry must still be
// in its before-state, or, for an operation already staged whose journal
// was removed by hand, in its before-state or holding exactly its image
// (the journal is then published again); a published journal must be this
// operation's; an unstaged operation's directory must be empty; a staged
// operation's directory must still be the one recorded while its journal is
// published (without one, an empty directory, made anew where none stands,
// is recorded in its place). Anything else is the forward catch-all.
Result<UniqueFd> stage_forward_transaction(const ForwardStore& store, const OperationRow& row);

// The transaction directory, opened afresh beneath the control directory, is
// still the one staged (`staged`); else the forward catch-all.
Result<void> require_staged_transaction(const ForwardStore& store, const Identity& staged);

// Whether the open directory holds no entry; a failed listing is the forward
// catch-all with the system error as source.
Result<bool> directory_is_empty(int dir_fd);

// Refuses a transaction directory that should be empty (before the first
// image is staged, once the last is moved into place) but holds an entry:
// the catch-all naming the first one listed, what it is and that moving it
// out lets the same apply through (forward_staging_in_the_way).
Result<void> require_empty_transaction(int dir_fd);

// Records `stage` in place of the `recorded` stage of an active operation in
// phase prepared, applying or finishing (every phase whose changes a
// convergence makes); exactly one row must change.
Result<void> replace_operation_stage(const RecordsDatabase& database, std::string_view operation_id,
                                     const Identity& recorded, const Identity& stage);

// Records the stage of an unstaged operation in phase prepared or applying;
// exactly one row must change.
Result<void> record_operation_stage(const RecordsDatabase& database, std::string_view operation_id,
                                    const Identity& stage);

}  // namespace tolo::forward
