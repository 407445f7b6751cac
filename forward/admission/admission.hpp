#pragma once
// Admitting a forward operation: the request and its changes checked against
// the engine's bounds, every entry the changes will touch observed again and
// found as the change set recorded it, and the operation row written with
// its change rows in one immediate transaction, before any file of the
// target is touched. Every refusal made here is the forward catch-all.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "forward/changes/forward_change.hpp"
#include "forward/request/bound_plan_check.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "storage/records/records_database.hpp"

namespace tolo::forward {

namespace admission_limits {
inline constexpr std::size_t max_changes = 8190;  // the two appended at finishing make 8192
inline constexpr std::uint64_t max_content_total = 67'108'864;   // desired contents of one admission
inline constexpr std::uint64_t max_written_total = 100'663'296;  // desired contents of one write of change rows
}  // namespace admission_limits

// At most 8190 changes; every path accepted by check_forward_path and none
// twice; every image at most 32 MiB with a mode in 0o400..0o777, all of them
// at most 64 MiB together.
Result<void> validate_forward_changes(const ForwardChanges& changes);

// The entry at `path` beneath the target root, after the held directories
// are proved unchanged.
Result<Observation> observe_target_entry(const ForwardStore& store, std::string_view path);

// Admission for --prepare: a new operation is admitted as prepared and then
// prepared; a prepared one is prepared again; a completed or cancelled one
// answers its stored outcome; one applying or finishing is refused.
Result<json::Value> admit_forward_operation(const ForwardStore& store, const ForwardRequest& request,
                                            const json::Value& context, const ForwardChanges& changes);

// Checks the request and the changes, requires no published journal and no
// entry "transaction" in the control directory, requires every change's
// entry to equal its before-observation, and inserts the operation in
// `phase` ("prepared" or "applying").
Result<void> run_forward_admission_transaction(const ForwardStore& store, const ForwardRequest& request,
                                               const json::Value& context, const ForwardChanges& changes,
                                               std::string_view phase);

// Refused (without a source) while any operation is active.
Result<void> count_active_operations(const RecordsDatabase& database);

// The row and its change rows in one immediate transaction; a prepared
// admission first migrates a version-1 store in a transaction of its own.
Result<void> insert_admitted_operation(const RecordsDatabase& database, const ForwardRequest& request,
                                       const json::Value& context, const ForwardChanges& changes,
                                       std::string_view phase);

// One changes row per change, sequences from `first_sequence`, inside the
// caller's transaction: at most 8192 rows in all, paths checked and not
// repeated, images within bounds and at most 96 MiB together in this call.
Result<void> record_forward_changes(const RecordsDatabase& database, std::string_view operation_id,
                                    std::size_t first_sequence, const ForwardChanges& changes);

}  // namespace tolo::forward
