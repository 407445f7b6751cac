#include "harness-runtime/src/wire/recover_operation.hpp"

#include "forward/store/store_set_aside.hpp"
#include "setup-core/src/apply/journal_recovery.hpp"

namespace tolo {

ProtocolResult<json::Value> run_recover_operation(const HarnessDescriptor& descriptor,
                                                  const request::RecoverOperation& request) {
  // A forward store that cannot be opened stops every forward change, and
  // nothing but recovery moves it out of the way.
  const auto forward_store = [](const PoolLocation& location) -> ProtocolResult<std::vector<SetAsideRecord>> {
    auto moved = TOLO_TRY_PROTOCOL(set_aside_unopenable_store(location.target, location.pool.path));
    if (!moved) return std::vector<SetAsideRecord>{};
    return std::vector<SetAsideRecord>{std::move(*moved)};
  };
  return recover_configuration(descriptor, request.target, forward_store);
}

}  // namespace tolo
