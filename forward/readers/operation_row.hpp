#pragma once
// Reading one operation's row of the forward store back and proving that it
// belongs to the request in hand: the same plan digest and an admission
// equal to the request. A row is read afresh at every call.

#include <optional>
#include <string>

#include "forward/records/change_records.hpp"
#include "forward/request/bound_plan_check.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "storage/fs/identity.hpp"
#include "storage/records/records_database.hpp"

namespace tolo::forward {

inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseApplying = "applying";
inline constexpr std::string_view kPhaseFinishing = "finishing";
inline constexpr std::string_view kPhaseCompleted = "completed";

struct OperationRow {
  std::string digest;
  Admission admission;
  json::Value context;                 // the stored context as a JSON value
  std::optional<Identity> stage;       // the transaction directory, once staged
  std::string phase;
  std::optional<json::Value> outcome;  // the stored answer, once finishing or completed
};

// The admission a request is admitted as.
Admission admission_of(const ForwardRequest& request);

// None when the store has no row with the request's identifier. A row whose
// digest or admission differs from the request, whose texts exceed their
// bounds or do not decode, or which is completed without an outcome is the
// forward catch-all (with the SQLite error as source where a statement
// failed).
Result<std::optional<OperationRow>> load_operation_row(const RecordsDatabase& database, const ForwardRequest& request);

}  // namespace tolo::forward
