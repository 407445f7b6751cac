#pragma once
// Removing one version's tree from a locked prefix inside an admitted
// operation. The removal is recorded first (its quarantine name, the
// version's receipt as it stands, and the stamps of the exposure when the
// version is the exposed one); the tree is then renamed to its quarantine,
// emptied entry by entry against the receipt and removed, the exposure
// withdrawn, the receipt deleted, and the operation ended with the outcome
// removed. A run that stops anywhere leaves a record from which the next
// apply of the same plan carries the removal to its end. Removing the
// exposed version never exposes another: the prefix then exposes nothing.

#include <optional>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "software/admission/prefix_lock.hpp"
#include "software/records/operation_records.hpp"
#include "software/records/removal_record.hpp"

namespace tolo {

// recovery_required "software version has no installation receipt; reinstall
// its exact artifact to adopt unchanged legacy bytes".
ProviderError make_no_receipt_error();

// Runs the admitted removal of `request`, answering an outcome already
// recorded without doing anything.
Result<Outcome> run_software_removal(const SoftwarePrefix& prefix, const Intent& request, const AgentRelease& release);

// Records the removal of the request's version; none when the version has
// neither a tree under the prefix nor a receipt.
Result<std::optional<PendingRemoval>> begin_version_removal(PrefixAt prefix, const Intent& request);

// Carries a recorded removal from its phase to the end of the operation.
Result<void> advance_version_removal(PendingRemoval pending);

// The command's removal record, checked by every validity rule; none when
// the prefix, its store or the record is absent.
Result<std::optional<PendingRemoval>> finish_removal(PrefixAt prefix, std::string_view command);

}  // namespace tolo
