#pragma once
// What the forward store holds for a request's operation identifier, as the
// executor dispatches on it, and the answer a cancellation records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "forward/request/bound_plan_check.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"

namespace tolo::forward {

struct ForwardOperationState {
  enum class Kind : std::uint8_t { none, prepared, applying, finishing, completed, cancelled };
  Kind kind = Kind::none;
  json::Value context;  // prepared and applying: the row's stored context
  json::Value outcome;  // completed and cancelled: the stored answer
};

// {"state":"cancelled","operation_id","operation","plan_digest",
// "expected_target_digest","configuration_changed":false}.
// The six members every answer about one operation carries before it has
// changed anything, under the given state.
json::Value operation_answer(std::string_view state, const ForwardRequest& request);
json::Value build_cancellation_outcome(const ForwardRequest& request);

// The identifier 1 to 128 ASCII letters, digits, "_" or "-"; both digests
// "sha256:" and 64 lower-case hexadecimal digits; the operation install,
// replace or remove; the scope, when given, project or user_root. Else the
// forward catch-all, followed for the identifier by why and what gets past
// it.
Result<void> validate_forward_request_fields(const ForwardRequest& request);

// Why the forward store can record no operation under `id` (it takes 1 to
// 128 ASCII letters, digits, '_' and '-'), with what gets past it; none for
// an identifier it takes.
std::optional<std::string> unrecordable_operation_id(std::string_view id);

// The state of the request's operation from its row. A completed row whose
// outcome equals this request's cancellation outcome is cancelled; reading a
// completed or cancelled row retires its transaction directory first.
Result<ForwardOperationState> read_forward_operation_state(const ForwardStore& store, const ForwardRequest& request);

}  // namespace tolo::forward
