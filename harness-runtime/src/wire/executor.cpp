#include "harness-runtime/src/wire/executor.hpp"

#include "harness-runtime/src/wire/apply_operation.hpp"
#include "harness-runtime/src/wire/launch.hpp"
#include "harness-runtime/src/wire/plan_operation.hpp"
#include "harness-runtime/src/wire/recover_operation.hpp"
#include "harness-runtime/src/wire/status_document.hpp"
#include "harness-runtime/src/wire/validate_bundle.hpp"
#include "provider-v3/src/info/provider_info.hpp"

namespace tolo {

ProtocolResult<json::Value> run_provider_request(const HarnessDescriptor& descriptor, const ProviderRequest& request) {
  struct Visitor {
    const HarnessDescriptor& d;
    ProtocolResult<json::Value> operator()(const request::ProviderInfo&) const { return run_provider_info(d); }
    ProtocolResult<json::Value> operator()(const request::ValidateBundle& r) const {
      return run_validate_bundle(d, r);
    }
    ProtocolResult<json::Value> operator()(const request::PlanOperation& r) const { return run_plan_operation(d, r); }
    ProtocolResult<json::Value> operator()(const request::ApplyOperation& r) const {
      return run_apply_operation(d, r);
    }
    ProtocolResult<json::Value> operator()(const request::RecoverOperation& r) const {
      return run_recover_operation(d, r);
    }
    ProtocolResult<json::Value> operator()(const request::Status& r) const { return run_status(d, r); }
    // Only a refusal comes back: a launch that succeeds is no longer this process.
    ProtocolResult<json::Value> operator()(const request::Launch& r) const {
      return std::unexpected(run_launch(d, r));
    }
  };
  return std::visit(Visitor{descriptor}, request);
}

}  // namespace tolo
