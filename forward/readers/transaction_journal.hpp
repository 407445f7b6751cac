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

// Whether the backup archive of the control directory `control_fd` keeps
// ("journal.json-{k}", as recovery names what it sets aside) the forward
// journal of operation `operation_id` planned as `plan_digest`: recovery
// moved it there with a store it could not read while that operation was
// still unfinished, so files it changes may already hold what it writes.
// An entry that does not read as such a journal proves nothing and is
// passed over; a failed call opening or listing the archive is the error.
Result<bool> journal_kept_in_archive(int control_fd, std::string_view operation_id, std::string_view plan_digest);

}  // namespace tolo::forward
