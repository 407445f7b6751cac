#pragma once
// apply-operation on a forward plan: the plan bound to this provider, the
// operation found in the target's forward store or admitted there with its
// change set, then either staged without touching a file of the target
// (--prepare) or carried through convergence and completion. The store is
// opened once and closed on every path.

#include <optional>
#include <string_view>

#include "forward/readers/completed_ledger.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "storage/fs/target.hpp"
#include "storage/records/records_database.hpp"

namespace tolo::forward {

// By the state the store holds for the plan's operation identifier: none is
// checked as a fresh operation (expiry, bundle, scope binding, foreign home,
// unambiguous ownership, the target digest), its changes computed and
// admitted (as prepared with `prepare`, else as applying); a completed one
// answers its stored outcome; a cancelled one is refused stale "the exact
// forward configuration operation was cancelled".
//
// With `prepare`: a new or prepared operation is prepared and answers so;
// one applying or finishing is refused stale. Without: a prepared operation
// moves to applying; an applying one proves the provider state file and the
// ledger as admission saw them (else stale), every change converges, the
// operation finishes (ledger and state file appended and converged) and
// completes, answering the ApplyResult fixed at finishing.
ProtocolResult<json::Value> run_forward_configuration(const HarnessDescriptor& descriptor, std::string_view target,
                                                      const json::Value& plan, std::string_view plan_digest,
                                                      std::string_view provider_release_digest,
                                                      const std::optional<BundleClaim>& claim, bool prepare);

ProtocolResult<json::Value> run_forward_preparation(const HarnessDescriptor& descriptor, std::string_view target,
                                                    const json::Value& plan, std::string_view plan_digest,
                                                    std::string_view provider_release_digest,
                                                    const std::optional<BundleClaim>& claim);
ProtocolResult<json::Value> run_forward_apply(const HarnessDescriptor& descriptor, std::string_view target,
                                                    const json::Value& plan, std::string_view plan_digest,
                                                    std::string_view provider_release_digest,
                                                    const std::optional<BundleClaim>& claim);

// With the provider state file absent beside a written-fields record that
// names no keys, whether nothing proves what that state named: a forward
// install that wrote only whole files leaves that very record, as the
// remove that took them out does, and no completed row in the forward
// records (`store`, else the target's opened to read; none where it has
// none) tells which completed last. A failed read is its error.
ProtocolResult<bool> whole_files_unproven(const HarnessDescriptor& descriptor, const LoadedProviderState& state,
                                          const ResolvedTarget& target, const RecordsDatabase* store = nullptr);

// Refuses stale (the mismatch refusal) when the ownership recorded in the
// target's provider state (as the command read it) and written-fields
// ledger is ambiguous. A damaged written-fields record is refused naming it
// and recover-operation (as damaged_written_fields_refusal words it); a
// failed read of the record is its error. With the provider state file
// absent while the forward store (`store`, else the target's opened to read)
// keeps a completed install or replace of the very ledger the record holds,
// the state is proven lost: a plan with the bundle that operation applied
// (`claim`; any bundle where its row keeps none) goes on, taking back only
// what still holds what that bundle puts there, and the writer is given
// back; any other is refused, the mismatch going on with "; {state file} is
// missing, and the forward records show ..." and the road
// (lost_state_road): that install planned again, then a forward remove.
// Where nothing proves it lost while the record still names keys, a plan
// with a bundle goes on, taking back only what holds exactly what that
// bundle puts there, and no writer is given back; any other is refused, the
// mismatch going on with "; {state file} is missing, and written-fields.json
// still names keys this provider owns in {first path}, ..." and the same
// road with the bundle's values as the caller's placeholders.
ProtocolResult<std::optional<LostStateWriter>> require_unambiguous_ownership(const HarnessDescriptor& descriptor,
                                                                             const LoadedProviderState& state,
                                                                             const ResolvedTarget& target,
                                                                             const BundleClaim* claim,
                                                                             const RecordsDatabase* store = nullptr);

}  // namespace tolo::forward
