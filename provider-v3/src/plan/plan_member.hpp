#pragma once
// Reading single members of a plan artifact handed back by a caller.

#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "storage/errors.hpp"

namespace tolo {

// The text of a string member of a plan object, or provider_unavailable
// "the plan artifact has no {}" (the member name) for a plan that is not an
// object, a missing member or one that is not a string.
ProtocolResult<std::string> require_plan_string(const json::Value& plan, std::string_view member);

}  // namespace tolo
