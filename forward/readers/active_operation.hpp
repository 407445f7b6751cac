#pragma once
// The one operation a forward store may hold active, read for the answers
// that meet it from outside its own run: a second operation's admission,
// recovery and the backup path. Each says which operation it is and what
// ends it.

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/records/records_database.hpp"

namespace tolo::forward {

struct ActiveOperation {
  std::string id;
  std::string phase;
  bool staged = false;  // its transaction directory is recorded
  std::string operation;  // its admission's operation; empty when that does not decode
};

// The active row of the store, none when every operation is completed; a
// failed statement is the forward catch-all with the SQLite error as source.
Result<std::optional<ActiveOperation>> load_active_operation(const RecordsDatabase& database);

// "forward operation {id} has not finished{why}: applying its plan again
// finishes it", going on with ", or its apply-operation with --cancel added
// cancels it, as it has made no change yet" while cancellation takes it:
// prepared, or applying, never staged, with neither a journal nor a
// transaction directory in the control directory `control` (one made before
// the stage was recorded stops a cancellation; the apply takes it over).
std::string unfinished_operation_note(const ActiveOperation& operation, std::string_view why, int control);

// The refusal of another operation's admission while `operation` is active,
// and of its planning alike: the forward catch-all, then "; " and
// unfinished_operation_note with ", and a target has one forward operation
// at a time".
ProviderError one_operation_at_a_time_error(const ActiveOperation& operation, int control);

// The way out of that note alone: "applying its plan again finishes it",
// with the cancellation where it still applies.
std::string unfinished_operation_way_out(const ActiveOperation& operation, int control);

}  // namespace tolo::forward
