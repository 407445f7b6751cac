#include "harness-runtime/src/wire/validate_bundle.hpp"

#include "provider-v3/src/bundle/claim_fields.hpp"
#include "provider-v3/src/bundle/validation.hpp"

namespace tolo {

json::Value run_validate_bundle(const HarnessDescriptor& descriptor, const request::ValidateBundle& request) {
  auto checked = read_and_check_bundle(descriptor, request.bundle, RequestedScope::none());
  json::Object answer;
  insert_bundle_claim_fields(answer, request.bundle);
  if (checked) {
    answer.push("valid", true);
    return answer;
  }
  const ProtocolError& error = checked.error();
  // A declaration error of the provider's own profiles still answers: the
  // bundle cannot be taken in this format by this build.
  const ReasonCode reason = error.reason.value_or(ReasonCode::unsupported_bundle_format);
  answer.push("rejected", true);
  answer.push("reason", display_reason_code(reason));
  answer.push("detail", error.rendered());
  return answer;
}

}  // namespace tolo
