#include "harness-runtime/src/wire/executor.hpp"

#include "harness-runtime/src/maintenance/failed_call_way_out.hpp"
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
    // A plan or an apply refused at a failed call (the recovery guard's
    // listing of the pool, the target's lock) says the way past it, as a
    // maintenance command does.
    ProtocolResult<json::Value> operator()(const request::PlanOperation& r) const {
      return way_past_failed_call(run_plan_operation(d, r), "run the same plan-operation again");
    }
    ProtocolResult<json::Value> operator()(const request::ApplyOperation& r) const {
      return way_past_failed_call(run_apply_operation(d, r), "apply the same plan again");
    }
    // `again`: what follows a way out that names only what to put right.
    static ProtocolResult<json::Value> way_past_failed_call(ProtocolResult<json::Value> answer,
                                                            std::string_view again) {
      if (answer) return answer;
      ProtocolError error = with_way_past_failed_call(std::move(answer).error());
      follow_with_command(error, again);
      return std::unexpected(std::move(error));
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
