#include "forward/admission/operation_state.hpp"

#include <algorithm>

#include "forward/readers/operation_row.hpp"
#include "forward/staging/retirement.hpp"
#include "platform/unicode.hpp"
#include "storage/digest/digest.hpp"

namespace tolo::forward {

namespace {

constexpr std::size_t kMaxOperationIdBytes = 128;

bool valid_operation_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxOperationIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
}

}  // namespace

json::Value operation_answer(std::string_view state, const ForwardRequest& request) {
  json::Object outcome;
  outcome.push("state", std::string(state));
  outcome.push("operation_id", request.operation_id);
  outcome.push("operation", request.operation);
  outcome.push("plan_digest", request.plan_digest);
  outcome.push("expected_target_digest", request.expected_target_digest);
  outcome.push("configuration_changed", false);
  return outcome;
}

json::Value build_cancellation_outcome(const ForwardRequest& request) { return operation_answer("cancelled", request); }

std::optional<std::string> unrecordable_operation_id(std::string_view id) {
  if (valid_operation_id(id)) return std::nullopt;
  return fmt::format("the operation identifier \"{}\" is not 1 to {} ASCII letters, digits, '_' or '-', which the "
                     "forward store records an operation under; no effect was made; plan again with such an "
                     "--operation-id",
                     lossy_utf8(id), kMaxOperationIdBytes);
}

Result<void> validate_forward_request_fields(const ForwardRequest& request) {
  if (auto why = unrecordable_operation_id(request.operation_id)) {
    ProviderError error = forward_configuration_changed_error();
    error.add(std::move(*why));
    return std::unexpected(std::move(error));
  }
  const auto& operation = request.operation;
  if (!is_sha256_digest(request.plan_digest) ||
      !is_sha256_digest(request.expected_target_digest) ||
      (operation != "install" && operation != "replace" && operation != "remove") ||
      (request.target_scope && *request.target_scope != "user_root" && *request.target_scope != "project"))
    return configuration_changed();
  return {};
}

Result<ForwardOperationState> read_forward_operation_state(const ForwardStore& store,
                                                           const ForwardRequest& request) {
  TOLO_TRY_VOID(validate_forward_request_fields(request));
  TOLO_TRY_VOID(recheck_held_directory(store));
  std::optional<OperationRow> row = TOLO_TRY(load_operation_row(store.database(), request));
  using Kind = ForwardOperationState::Kind;
  if (!row) return ForwardOperationState{};
  if (row->phase == kPhasePrepared) return ForwardOperationState{Kind::prepared, std::move(row->context), {}};
  if (row->phase == kPhaseApplying) return ForwardOperationState{Kind::applying, std::move(row->context), {}};
  if (row->phase == kPhaseFinishing) return ForwardOperationState{Kind::finishing, {}, {}};
  if (row->phase != kPhaseCompleted) return configuration_changed();

  const json::Value cancelled = build_cancellation_outcome(request);
  TOLO_TRY_VOID(retire_transaction_directory(store, *row));
  if (!row->outcome) return configuration_changed();
  const Kind kind = canonically_equal(*row->outcome, cancelled) ? Kind::cancelled : Kind::completed;
  return ForwardOperationState{kind, {}, std::move(*row->outcome)};
}

}  // namespace tolo::forward
