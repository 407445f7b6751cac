#pragma once
// Reading single members of a plan artifact handed back by a caller. The
// object is outside input: every reader names the member it missed and
// changes nothing.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The text of a string member of a plan object, or provider_unavailable
// "the plan artifact has no {}" (the member name) for a plan that is not an
// object, a missing member or one that is not a string.
ProtocolResult<std::string> require_plan_string(const json::Value& plan, std::string_view member);

// The plan's operation: its "operation" member read as above, then parsed by
// wire name; any other text is unsupported_operation "{} is not an operation
// this protocol defines" (the text quoted).
ProtocolResult<Operation> read_plan_operation(const json::Value& plan);

// "project" and "user_root" exactly; anything else, a missing member or one
// that is not a string, is the unscoped (global) profile. Never fails.
std::optional<TargetScope> read_plan_target_scope(const json::Value& plan);

}  // namespace tolo
