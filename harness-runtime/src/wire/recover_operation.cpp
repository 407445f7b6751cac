#include "harness-runtime/src/wire/recover_operation.hpp"

#include "forward/store/store_set_aside.hpp"
#include "setup-core/src/apply/journal_recovery.hpp"

namespace tolo {

ProtocolResult<json::Value> run_recover_operation(const HarnessDescriptor& descriptor,
                                                  const request::RecoverOperation& request) {
  // A forward store that cannot be opened stops every forward change, and
  // nothing but recovery moves it, or what stands in its way, out of the
  // way; an operation it still holds is named with what ends it.
  const auto forward_store = [](const PoolLocation& location) -> ProtocolResult<EngineRecovery> {
    return TOLO_TRY_PROTOCOL(recover_forward_records(location.target, location.pool.path));
  };
  return recover_configuration(descriptor, request.target, forward_store);
}

}  // namespace tolo
