#pragma once
// The recovery guard: planning and applying keep away from a target that
// needs recovery first.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace tolo {

// The forward engine's transaction directory inside the control directory.
inline constexpr std::string_view kTransactionName = "transaction";

// Refuses, first hit winning and all recovery_required: a published journal
// ("operation {} is journaled as {}; run recovery before planning"), an
// entry at `transaction_path` ("a transaction directory remains at {}; run
// recovery before planning"), an incomplete slot ("backup slot {} is
// incomplete; run recovery before planning", naming the first of
// `incomplete_slots`, which `list_incomplete_slots` sorts). A journal that
// cannot be read refuses with its own error.
Result<void> require_no_pending_recovery(std::string_view control_directory, std::string_view transaction_path,
                                         const std::vector<std::string>& incomplete_slots);

}  // namespace tolo
