#include "harness-runtime/src/wire/apply_operation.hpp"

#include <cerrno>

#include "forward/cancellation/cancellation.hpp"
#include "forward/executor/forward_run.hpp"
#include "forward/store/engine_view.hpp"
#include "harness-runtime/src/wire/not_carried.hpp"
#include "platform/json/reader.hpp"
#include "provider-v3/src/plan/admission.hpp"
#include "provider-v3/src/plan/expiry.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"
#include "provider-v3/src/plan/plan_member.hpp"
#include "setup-core/src/apply/configuration_apply.hpp"
#include "software/plan/cancellation.hpp"
#include "software/plan/plan_application.hpp"
#include "software/plan/plan_checks.hpp"
#include "storage/fs/bounded_read.hpp"

namespace tolo {

namespace {

// Why the plan file could not be read, in words for a person.
std::string plan_read_failure(const FileFailure& failure) {
  switch (failure.err) {
    case EINVAL:
    case EISDIR: return "it is not a regular file";
    case EFBIG: return fmt::format("it is larger than {} bytes", kMaxApprovedPlanBytes);
    default: return failure.cause;
  }
}

// The software engine's answer with the plan digest as its last member.
ProtocolResult<json::Value> run_software_plan(const HarnessDescriptor& descriptor, const request::ApplyOperation& r,
                                              const json::Value& plan, std::string_view digest) {
  const SoftwarePlanRequest request = TOLO_TRY(read_software_plan_request(plan, r.prefix, digest));
  if (r.cancel) {
    const std::string expiry = TOLO_TRY(require_plan_string(plan, "expires_at"));
    if (!parse_expiry_timestamp(expiry)) return refuse(ReasonCode::stale, "the plan expiry is malformed");
    json::Value cancelled = TOLO_TRY(
        cancel_software_operation(descriptor, *r.prefix, request, r.software_artifacts.size()));
    cancelled.as_object().push("plan_digest", std::string(digest));
    return cancelled;
  }
  json::Value answer =
      TOLO_TRY(apply_software_operation(descriptor, *r.prefix, request, r.software_artifacts, plan, r.target));
  answer.as_object().push("plan_digest", std::string(digest));
  return answer;
}

}  // namespace

ProtocolResult<json::Value> read_approved_plan(std::string_view path) {
  auto bytes = read_bounded_regular_file(path, kMaxApprovedPlanBytes);
  if (!bytes)
    return refuse(ReasonCode::provider_unavailable, "the approved plan at {} cannot be read: {}", path,
                  plan_read_failure(bytes.error()));
  const json::ReadOptions options{
      .max_bytes = kMaxApprovedPlanBytes, .max_depth = 128, .duplicates = json::Duplicates::Refuse};
  auto plan = json::read(*bytes, options);
  if (!plan) return refuse(ReasonCode::provider_unavailable, "the approved plan is not JSON: {}", plan.error().display());
  return std::move(*plan);
}

ProtocolResult<json::Value> run_apply_operation(const HarnessDescriptor& descriptor,
                                                const request::ApplyOperation& r) {
  const json::Value plan = TOLO_TRY(read_approved_plan(r.plan));
  const DigestText digest = TOLO_TRY(digest_plan_object(plan));
  if (digest != r.plan_digest)
    return refuse(ReasonCode::digest_mismatch, "the approved plan artifact has another digest; no effect was made");

  if (plan.is_object() && plan.find("recovery_mode")) {
    if (r.prefix || !r.software_artifacts.empty())
      return refuse(ReasonCode::unsupported_operation, "forward configuration takes no software artifacts or prefix");
    if (r.cancel)
      return forward::cancel_forward_operation(descriptor, r.target, plan, digest, r.provider_release_digest, r.bundle);
    if (r.prepare)
      return forward::run_forward_preparation(descriptor, r.target, plan, digest, r.provider_release_digest, r.bundle);
    return forward::run_forward_apply(descriptor, r.target, plan, digest, r.provider_release_digest, r.bundle);
  }

  if (r.prepare)
    return refuse(ReasonCode::unsupported_operation, "preparation requires explicit forward configuration");
  const Operation operation = TOLO_TRY(read_plan_operation(plan));
  if (is_software_operation(operation)) {
    if (r.bundle)
      return refuse(ReasonCode::unsupported_operation, "software operations take no configuration bundle");
    TOLO_TRY(check_software_plan_header(descriptor, r.target, r.provider_release_digest, plan));
    return run_software_plan(descriptor, r, plan, digest);
  }

  if (r.cancel)
    return refuse(ReasonCode::unsupported_operation,
                  "cancellation requires an forward configuration, software update or removal plan");
  const AdmissionRequest admission{
      .target = r.target,
      .plan_digest = digest,
      .provider_release_digest = r.provider_release_digest,
      .bundle = r.bundle,
      .prefix = r.prefix,
  };
  const AdmittedPlan admitted = TOLO_TRY(admit_configuration_plan(descriptor, plan, admission));
  return apply_configuration_plan(descriptor, admitted, forward::engine_view(descriptor));
}

}  // namespace tolo
