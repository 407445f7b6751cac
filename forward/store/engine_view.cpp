#include "forward/store/engine_view.hpp"

#include <fcntl.h>

#include "forward/readers/active_operation.hpp"
#include "forward/store/forward_store.hpp"
#include "forward/store/orphaned_leftovers.hpp"
#include "forward/store/store_set_aside.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/records/damage_proof.hpp"

namespace tolo::forward {

ProtocolResult<void> refuse_unfinished_operation(const ResolvedTarget& target) {
  auto store = open_forward_records_to_read(target);
  // A write stopped before its end that only a writer undoes keeps every
  // reader out, and the store may hold an operation all the same.
  if (!store && store.error().failure == sqlite_result(SQLITE_READONLY_ROLLBACK))
    return std::unexpected(to_protocol_error(std::move(store).error()));
  if (!store || !*store) return {};
  auto loaded = load_active_operation(**store);
  if (!loaded) return std::unexpected(name_damaged_store(to_protocol_error(std::move(loaded).error()), target));
  const auto& active = *loaded;
  if (!active) return {};
  // A control directory that cannot be looked into leaves cancellation
  // unnamed; the refusal stands.
  auto control = open_link_free(target.control_directory(), O_RDONLY | O_DIRECTORY);
  return refuse(ReasonCode::recovery_required, "{}",
                unfinished_operation_note(*active, ", and a change on the backup path now could leave it unable to "
                                                   "finish, so no effect was made",
                                          control ? control->get() : -1));
}

std::optional<std::string> leftovers_way_out(const ResolvedTarget& target) {
  if (auto note = unopenable_store_way_out(target)) return note;
  return orphaned_leftovers_way_out(target);
}

ForwardEngineView engine_view() { return ForwardEngineView{leftovers_way_out, refuse_unfinished_operation}; }

}  // namespace tolo::forward
