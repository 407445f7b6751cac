#include "harness-runtime/src/wire/recover_operation.hpp"

#include "forward/readers/completed_ledger.hpp"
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
  // The record a completed forward operation left of the keys it owns, for
  // rebuilding a damaged written-fields record; a store that cannot be
  // read tells nothing.
  const auto forward_ledger = [](const ResolvedTarget& target,
                                 const LoadedProviderState& state) -> std::optional<ForwardLedger> {
    auto ledger = forward::read_completed_ledger(target, state);
    if (!ledger || !*ledger) return std::nullopt;
    ForwardLedger found{state.current_state()->operation_id, {}};
    for (auto& [path, keys] : **ledger) found.record.emplace(path, OwnedFields(std::move(keys)));
    return found;
  };
  return recover_configuration(descriptor, request.target, forward_store, forward_ledger);
}

}  // namespace tolo
