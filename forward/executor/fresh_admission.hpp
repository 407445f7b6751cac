#pragma once
// Admitting a forward operation the store has never seen: every check its
// plan must pass against the target as it stands (expiry, bundle, scope,
// foreign home, ownership, the target's digest), then its change set
// computed and admitted, as prepared or as applying.

#include <optional>

#include "forward/changes/forward_change.hpp"
#include "forward/request/bound_plan_check.hpp"
#include "forward/store/forward_store.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"

namespace tolo::forward {

// What admitting a fresh operation gives: the answer of a prepared one, or
// the changes admitted as applying.
struct FreshAdmission {
  std::optional<json::Value> prepared;
  ForwardChanges changes;
};

// An operation the store has never seen: every check a fresh admission
// needs, then its change set admitted, as prepared (and prepared) with
// `prepare`, else as applying.
ProtocolResult<FreshAdmission> admit_fresh_operation(const HarnessDescriptor& descriptor, const ForwardStore& store,
                                                     const ForwardRequest& request, const json::Value& plan,
                                                     const std::optional<BundleClaim>& claim,
                                                     std::optional<TargetScope> scope, bool prepare,
                                                     ProviderRecords& records);

}  // namespace tolo::forward
