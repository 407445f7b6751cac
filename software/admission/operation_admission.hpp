#pragma once
// Admitting a software operation on a locked prefix: whether the request's
// operation is already recorded, the comparison of the prefix with the
// digest its plan was made against, the binding of the operation to the
// prefix as it is now (identities, the executable's member, the scope
// digests) and the active row; and the checks each later step of an
// admitted operation runs before it acts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "software/admission/prefix_lock.hpp"
#include "software/records/operation_records.hpp"
#include "software/records/operation_rows.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// What the store says about a request's operation identifier.
struct RecordedOperationState {
  enum class Kind : std::uint8_t { unrecorded, active, ended };
  Kind kind = Kind::unrecorded;
  std::optional<Outcome> outcome;  // when ended
};

// stale "the software prefix changed before operation admission".
ProviderError make_prefix_changed_error();

// The binding, command, version and kind are all equal.
bool intent_equals(const Intent& a, const Intent& b);

// Re-checks the locked prefix and gives the state of the request's
// operation in its held store.
Result<RecordedOperationState> find_recorded_software_operation(const SoftwarePrefix& prefix, const Intent& request);

// The request's row, which must match the request and the prefix; none when
// there is none.
Result<std::optional<SoftwareOperationRow>> load_recorded_software_operation(const SoftwarePrefix& prefix,
                                                                             const Intent& request);

// The operation::Record for the request on the prefix open at `prefix`.
Result<operation::Record> bind_software_operation(int prefix, const Intent& request, const AgentRelease& release,
                                                  const std::optional<allocation::Binding>& allocation);

// Compares the prefix with `expected_digest`, binds the operation and
// inserts it as the store's active row.
Result<void> admit_software_operation(const SoftwarePrefix& prefix, const Intent& request, const AgentRelease& release,
                                      std::string_view expected_digest,
                                      const std::optional<allocation::Binding>& allocation);

// The allocation is well formed, the path's last component is its leaf or
// stage, and the path's parent is its parent directory.
Result<void> check_prefix_allocation(const allocation::Binding& allocation, std::string_view prefix_path);

// The prefix opened again, with the row's root identity, the row's operation
// being the store's active one.
Result<UniqueFd> open_operation_prefix(const SoftwareOperationRow& row, const SoftwarePrefix& prefix);

// The operation-scope digest of the prefix open at `prefix` taken as the
// admission of `record` took it (its control name and "bin" flag, `paths`
// left out), with the permission bits of the prefix and "bin" the record
// holds in place of the ones they have now: a prefix its owner opened up
// (or closed again) to let a refused write through is still the prefix the
// operation was admitted on.
Result<DigestText> digest_recorded_scope(const operation::Record& record, int prefix, std::vector<std::string> paths);

// Nothing but this operation is pending, and the prefix is, as far as the
// operation-scope digest sees, as it was at admission (else the refusal
// that names a change made outside the operation).
Result<void> check_operation_scope_unchanged(const SoftwareOperationRow& row, const SoftwarePrefix& prefix);

// The same, but for the command's bin members, which an installation's
// switch takes as it finds them (one deleted since is made again): the
// prefix outside them is as it was at admission.
Result<void> check_operation_outside_unchanged(const SoftwareOperationRow& row, const SoftwarePrefix& prefix);

}  // namespace tolo
