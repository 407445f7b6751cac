#pragma once
// The change set of a forward operation that its store does not know yet:
// every file change it will make, each with the exact observation of the
// entry it replaces, and the Context by which a later run proves the
// recorded ownership and the provider state file unchanged. Every read goes
// through the store's held directories, re-verified first; nothing is
// written.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "forward/changes/forward_change.hpp"
#include "forward/readers/completed_ledger.hpp"
#include "forward/records/context_records.hpp"
#include "forward/store/forward_store.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "provider-v3/src/bundle/validation.hpp"

namespace tolo::forward {

struct ForwardChangeSet {
  ForwardChanges changes;  // one per candidate path, in bytewise path order
  Context context;
};

// The bundle of an install or replace with the claim that named it; none
// for a remove.
struct ClaimedBundle {
  const BundleClaim& claim;
  const CheckedBundle& bundle;
};

// Whether the operation being derived may already have changed files that
// no record now names: recovery kept the journal of this very plan when it
// set aside a store it could not read (journal_kept_in_archive). Asked only
// when a contribution host does not hold what the contribution was planned
// against; none while planning.
using MadeBeforeProof = std::function<Result<bool>()>;

// How a derivation reads what stands at a path relative to the target root:
// through the store's held directories when applying, afresh under the
// target when planning.
using EntryReader = std::function<Result<Observation>(std::string_view path)>;

// The candidates are the bundle's declared paths and the recorded written
// paths. The ledger is observed first; the provider state is `state`, as
// the command read it (the context's state_before is left to the caller).
// `completed_ledger` is the ledger the forward store kept from the operation
// that wrote the provider state (load_completed_ledger), none when the store
// knows nothing of it.
// Refusals: a ledger that does not parse or names a path not recorded as
// written (stale mismatch); before any candidate is read, a recorded path
// whose owned keys in the ledger (none when it does not name the path)
// differ from those the store kept, stale "{path} has other owned keys in
// written-fields.json than the forward records show; the original
// written-fields record is required"; a candidate outside the owned surface,
// a declared whole file the ledger records as a contribution host (both
// stale mismatch), the refusals of forward_owned_file and
// forward_contributed_file, a failed observation and a change list beyond
// admission's bounds (recovery_required). A file standing at a recorded path
// whose keys a ledger may own (a JSON file by extension, or one a
// contribution parser reads), to be removed or rewritten whole, is refused
// stale, naming the path and the maintenance remove under `target_root`, when
// neither the ledger nor `completed_ledger` is there to show that it was
// written whole.
// A file at a recorded written path that no longer holds what the digests
// of the state (`written.files`) say this provider wrote there, and that the
// change would remove or write over (the instruction file only removed), is
// refused by edited_written_file. One they name no digest for (a state file
// written by a build that kept none, or whose digest record was lost) is
// proved only by `written_paths_stand`:
// the written paths still digest to the target identity the state records,
// so none of them has changed since it was written; otherwise such a change
// is refused, with every other such file, by unproven_written_files.
// A file of keys the ledger records, whose change would take out or write
// over a value of the user's under one of them (it differs from the one the
// state's `written.keys` say this provider wrote, or, where it
// keeps none, the file is not proved as written as above), is refused by
// keep_users_values.
// A file the ledger's kept entries enter as unproven (the record rebuilt
// after it was lost, nothing proving its keys) is taken as this provider's
// only where the bundle contributes to it and it holds what that
// contribution put there (contribution_standing), or where the bundle declares it whole and it
// holds exactly the declared bytes; the change then records its keys again.
// Any other change of it is refused stale, naming the path and the road that
// takes its keys out: the restore of the backup that holds it from before
// this provider wrote into it, or, where none does, the install of the
// bundle the state records planned again, then a forward remove
// (unproven_host_road).
// Such a file that holds, under each key the state file's
// `written.keys` name for it, no value or one other than this provider
// wrote there (where the state keeps no digest: other than the bundle the
// state records as applied puts there; for a file declared whole, bytes
// other than it wrote) is left as it stands, as the user's: no change is
// made to it, the operation records nothing of it, and it is named in
// `context.left_as_users`.
// A contribution host that holds exactly what the contribution makes of the
// bytes it was planned against (contribution_already_made), or whose
// recorded key holds exactly what the contribution puts there
// (owned_contribution_already_made), is taken as already changed, when
// `made_before` proves the operation may have changed it.
// With the provider state proven lost (`lost_state`, let through only for
// a plan with a bundle), each file the record names is taken as one whose
// keys nothing proves, as above, the bundle the lost state's writer applied
// standing for the one the state records, and the road named past it is
// lost_state_road. With the state file absent and nothing proving which
// install wrote the record, the same, only a file holding exactly what the
// bundle makes being taken back, and the road lost_state_road without a
// writer.
// With the forward records of the operation that wrote the provider state
// lost (`writer_records_lost`: the store holds no row of it), a recorded
// file of keys the ledger names that holds a value under one of them, and
// under each no value or one other than the state's `written.keys` say
// this provider wrote there, is left as the
// user's in the same way where the change would take those keys out; where
// a contribution would write over them instead, the refusal of
// keep_users_values also names the forward remove that leaves it so.
// A recorded host whose keys the change takes out, which `created_hosts`
// (the hosts the operation that wrote the provider state, or one before it,
// made where no file stood) names with the digest of exactly what is then
// left, is removed whole; one that holds anything more keeps it. Each such
// host the change still contributes to is carried into
// `context.created_hosts`.
// The changes' observations do not keep the bytes read.
ProtocolResult<ForwardChangeSet> derive_forward_changes(const HarnessDescriptor& descriptor,
                                                        std::string_view target_root, const EntryReader& read,
                                                        const LoadedProviderState& state,
                                                        const std::optional<ClaimedBundle>& bundle,
                                                        const std::vector<std::string>& recorded_written_paths,
                                                        const std::optional<OwnedKeys>& completed_ledger,
                                                        std::optional<TargetScope> scope,
                                                        const WrittenDigestSet& written = {},
                                                        bool written_paths_stand = false,
                                                        const MadeBeforeProof& made_before = {},
                                                        const LostStateWriter* lost_state = nullptr,
                                                        const CreatedHosts& created_hosts = {},
                                                        bool writer_records_lost = false);

// What a plan's effects and an apply's answer say of a file the change
// leaves as the user's (Context::left_as_users).
std::string left_as_users_effect(std::string_view path);

// What a remove's effects and answer say with Context::whole_files_unproven
// set: any file a forward install wrote whole is left as it stands, then the
// note: why, and the road (lost_state_road without a writer) that takes such
// files out, which status also prints.
ProtocolResult<std::string> whole_files_unproven_effect(const HarnessDescriptor& descriptor,
                                                        std::string_view target);
ProtocolResult<std::string> whole_files_unproven_note(const HarnessDescriptor& descriptor, std::string_view target);

// derive_forward_changes reading through the store's held directories,
// re-verified before each read, with the ledger the store kept for `state`,
// the digests of what it wrote (`written`, read_written_digests) and whether
// the store holds any row of the operation that wrote `state`; then the
// state file observed there as the context's state_before.
// `written_identity`: the digest of the recorded written paths as they stand
// now, which proves them as written when it is the state's target identity.
ProtocolResult<ForwardChangeSet> compute_forward_changes(const HarnessDescriptor& descriptor,
                                                         const ForwardStore& store,
                                                         const std::optional<ClaimedBundle>& bundle,
                                                         const LoadedProviderState& state,
                                                         const WrittenDigestSet& written,
                                                         const std::vector<std::string>& recorded_written_paths,
                                                         std::optional<TargetScope> scope,
                                                         const std::optional<DigestText>& written_identity = {},
                                                         const MadeBeforeProof& made_before = {},
                                                         const LostStateWriter* lost_state = nullptr);

// What gets past a provider state proven lost (`writer`, the completed
// operation whose row keeps the record standing): that install planned
// again with the bundle it applied, named by the digests its row keeps, or
// by placeholders said to be the caller's where it keeps none, then a
// forward remove; written as plan-operation and apply-operation run. With
// no writer (nothing left proves which install wrote the record: no store,
// or no completed row keeps that record), the same road with the bundle's
// values as the caller's placeholders: the install planned again with any
// bundle takes back only each file that holds exactly what that bundle
// puts there.
ProtocolResult<std::string> lost_state_road(const HarnessDescriptor& descriptor, std::string_view target,
                                            const LostStateWriter* writer);

}  // namespace tolo::forward
