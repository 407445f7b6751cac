#include "provider-v3/src/plan/plan_member.hpp"

namespace tolo {

ProtocolResult<std::string> require_plan_string(const json::Value& plan, std::string_view member) {
  const json::Value* value = plan.find(member);
  if (!value || !value->is_string()) return refuse(ReasonCode::provider_unavailable, "the plan artifact has no {}", member);
  return value->as_string();
}

}  // namespace tolo
