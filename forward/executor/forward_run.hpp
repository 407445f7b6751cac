#pragma once
// apply-operation on a forward plan: the plan bound to this provider, the
// operation found in the target's forward store or admitted there with its
// change set, then either staged without touching a file of the target
// (--prepare) or carried through convergence and completion. The store is
// opened once and closed on every path.

#include <optional>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"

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

}  // namespace tolo::forward
