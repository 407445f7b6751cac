/*
 * Pulls typed values out of a plan's JSON: the operation passes through the required-string reader
 * and then a name parser, either of which can refuse, while the target scope folds absence and a
 * wrong type into nullopt.
 */
#include "provider-v3/src/plan/plan_member.hpp"

#include "platform/unicode.hpp"

namespace tolo {

ProtocolResult<std::string> require_plan_string(const json::Value& plan, std::string_view member) {
  const json::Value* value = plan.find(member);
  // A wrongly typed member gets the same refusal as a missing one.
  if (!value || !value->is_string()) return refuse(ReasonCode::provider_unavailable, "the plan artifact has no {}", member);
  return value->as_string();
}

ProtocolResult<Operation> read_plan_operation(const json::Value& plan) {
  const std::string text = TOLO_TRY(require_plan_string(plan, "operation"));
  auto operation = parse_operation_name(text);
  if (!operation)
    return refuse(ReasonCode::unsupported_operation, "{} is not an operation this protocol defines", quoted(text));
  return *operation;
}

std::optional<TargetScope> read_plan_target_scope(const json::Value& plan) {
  const json::Value* value = plan.find("target_scope");
  if (!value || !value->is_string()) return std::nullopt;
  return parse_target_scope(value->as_string());
}

}  // namespace tolo
