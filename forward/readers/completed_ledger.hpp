#pragma once
// What the forward store knows of the ledger standing now: the ledger the
// completed forward operation that wrote the current provider state left
// behind, as its row keeps it. A contribution host and a file the provider
// wrote whole look alike once "written-fields.json" is lost; this is the
// record that tells them apart.

#include <optional>

#include "forward/records/context_records.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"
#include "storage/records/records_database.hpp"

namespace tolo::forward {

// The ledger kept by the completed row whose identifier and plan digest are
// the state's `operation_id` and `provider_plan_digest`. None when there is
// no current state, no such row (the state was written on the backup path,
// or by an operation of another store), or the row keeps nothing. A row
// that cannot be read or whose kept ledger does not decode is the forward
// catch-all.
Result<std::optional<OwnedKeys>> load_completed_ledger(const RecordsDatabase& database,
                                                       const LoadedProviderState& state);

// The same row's whole record: the ledger and the hosts it created (none
// kept where the ledger is none).
Result<CompletedRecord> load_completed_record(const RecordsDatabase& database, const LoadedProviderState& state);

// The same, for planning: read from the target's store opened only to read
// (open_forward_records_to_read), none when the target has no store.
Result<std::optional<OwnedKeys>> read_completed_ledger(const ResolvedTarget& target, const LoadedProviderState& state);
Result<CompletedRecord> read_completed_record(const ResolvedTarget& target, const LoadedProviderState& state);

// Whether the forward records of the operation that wrote the current
// provider state are lost: that state was written by a forward operation
// (it names a plan digest and no backup), and the store holds no row of its
// operation identifier, in any phase (or, for planning, the target has no
// store). False without a current state. A failed read is the forward
// catch-all.
Result<bool> state_writer_records_lost(const RecordsDatabase& database, const LoadedProviderState& state);
Result<bool> read_state_writer_records_lost(const ResolvedTarget& target, const LoadedProviderState& state);

// What proves a provider state file lost: every completed forward operation
// writes one beside its ledger, so a completed install or replace whose row
// keeps the very ledger "written-fields.json" holds wrote the state file
// that record stood beside. The first such row by identifier, and the bundle
// it applied when every such row names the same one (none where they differ
// or a row predates keeping it).
struct LostStateWriter {
  std::string operation_id;
  std::string operation;
  std::optional<CompletedBundle> bundle;
};
// None when no completed install or replace keeps `ledger`, or when the
// operation that completed last was a remove that left `ledger`: it took
// out what the installs wrote, so the state file it wrote named nothing.
// Which completed last is proven only by each row's "sequence", every row
// of an operation that wrote a state file keeping one of its own; that
// case sets `removed_last`, where given. A row that cannot be read is the
// forward catch-all.
Result<std::optional<LostStateWriter>> find_lost_state_writer(const RecordsDatabase& database,
                                                              const OwnedKeys& ledger,
                                                              bool* removed_last = nullptr);

}  // namespace tolo::forward
