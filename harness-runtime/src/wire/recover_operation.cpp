#include "harness-runtime/src/wire/recover_operation.hpp"

#include "forward/readers/completed_ledger.hpp"
#include "forward/store/forward_store.hpp"
#include "forward/store/store_set_aside.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/apply/journal_recovery.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/records/damage_proof.hpp"

#include <sqlite3.h>

namespace tolo {

namespace {

// A write to the forward store that stopped before its end is undone only
// by opening the store to write, as recovery's own opening of it does; the
// store is opened so under the target lock recovery holds, then closed.
Result<void> undo_stopped_store_write(const ResolvedTarget& target) {
  UniqueFd root = TOLO_TRY(open_plain_directory(target.canonical_path));
  const Identity root_identity = TOLO_TRY(stat_open_descriptor(root.get()));
  auto control = open_directory_held_or_at(root.get(), target.canonical_path, target.control_directory_name);
  if (!control)
    return fail_errno(ErrorCode::state_unavailable, control.error().value(), "cannot open {}",
                      lossy_utf8(target.control_directory()));
  TOLO_TRY(open_forward_records(control->get(), root_identity));
  return {};
}

}  // namespace

ProtocolResult<json::Value> run_recover_operation(const HarnessDescriptor& descriptor,
                                                  const request::RecoverOperation& request) {
  // A forward store that cannot be opened stops every forward change, and
  // nothing but recovery moves it, or what stands in its way, out of the
  // way; an operation it still holds is named with what ends it.
  const auto forward_store = [&descriptor](const PoolLocation& location) -> ProtocolResult<EngineRecovery> {
    return TOLO_TRY_PROTOCOL(recover_forward_records(descriptor, location.target, location.pool.path));
  };
  // The record a completed forward operation left of the keys it owns, for
  // rebuilding a damaged written-fields record. A store proven damaged is
  // left out and named; one that could not be read this time refuses the
  // rebuild, naming the call that failed.
  const auto forward_ledger = [](const ResolvedTarget& target,
                                 const LoadedProviderState& state) -> ProtocolResult<ForwardLedgerReading> {
    auto ledger = forward::read_completed_ledger(target, state);
    if (!ledger && ledger.error().failure == sqlite_result(SQLITE_READONLY_ROLLBACK)) {
      TOLO_TRY_PROTOCOL(undo_stopped_store_write(target));
      ledger = forward::read_completed_ledger(target, state);
    }
    const std::string store = lossy_utf8(join_path(target.control_directory(), kForwardStoreDirectory));
    if (!ledger) {
      const ProviderError& error = ledger.error();
      // What stopped the read: the call's own path when it names another.
      const std::string cause = unread_store_cause(error, store);
      if (proves_damage(error))
        return ForwardLedgerReading{std::nullopt, fmt::format("the forward store {} was left out: {}", store, cause)};
      return refuse(ReasonCode::provider_unavailable, "cannot read the forward store {}: {}", store, cause);
    }
    if (!*ledger) return ForwardLedgerReading{};
    ForwardLedger found{state.current_state()->operation_id, {}};
    for (auto& [path, keys] : **ledger) found.record.emplace(path, OwnedFields(std::move(keys)));
    return ForwardLedgerReading{std::move(found), std::nullopt};
  };
  return recover_configuration(descriptor, request.target, forward_store, forward_ledger);
}

}  // namespace tolo
