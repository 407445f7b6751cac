#pragma once
// The journal the engine published in the control directory, read back
// through the store's held control directory.

#include <optional>

#include "forward/store/forward_store.hpp"
#include "platform/errors.hpp"
#include "setup-core/src/journal/journal.hpp"

namespace tolo::forward {

// None when no "journal.json" stands in the control directory; otherwise
// the journal, decoded exactly as the engine writes it (decode_journal_text),
// or the forward catch-all.
Result<std::optional<Journal>> decode_transaction_journal(const ForwardStore& store);

}  // namespace tolo::forward
