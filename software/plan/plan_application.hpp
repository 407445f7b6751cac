#pragma once
// apply-operation of a software install or update plan: the plan bound to
// the --prefix given now, the operation's state probed in the prefix's store
// without a lock (an ended operation is answered from its outcome at once),
// the plan's checks, then under the prefix lock the same probe and checks
// again, the admission, the resume of whatever an earlier run left recorded,
// and the installation. The answer is always built from the operation's
// recorded outcome, so one plan can be applied again any number of times.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "software/plan/plan_checks.hpp"
#include "software/records/operation_records.hpp"

namespace tolo {

// The software members of the plan and the --prefix binding: the members
// must be there, a prefix must be given and must name the plan's prefix.
ProtocolResult<SoftwarePlanRequest> read_software_plan_request(const json::Value& plan,
                                                               const std::optional<std::string>& prefix,
                                                               std::string_view plan_digest);

// The operation's Intent; the catch-all error unless the binding and names
// are well formed.
Result<Intent> build_software_intent(std::string_view operation_id, std::string_view plan_digest,
                                     const AgentRelease& release, IntentKind kind);

// The answer built from an outcome: "state" "verified", "recovered" [],
// "operation", "command", "version" and then "entry_point", "executable" and
// "files" for an installation ("removed" for a removal), and "set_aside",
// where it moved what it found damaged, when it moved anything; a
// cancelled operation is a stale refusal.
ProtocolResult<json::Value> build_software_operation_response(std::string_view prefix, const AgentRelease& release,
                                                              Operation operation, const Outcome& outcome);

// Applies an install or update plan whose header was checked.
ProtocolResult<json::Value> apply_software_operation(const HarnessDescriptor& descriptor, std::string_view prefix,
                                                     const SoftwarePlanRequest& request,
                                                     std::span<const std::string> artifacts, const json::Value& plan,
                                                     std::string_view target);

}  // namespace tolo
