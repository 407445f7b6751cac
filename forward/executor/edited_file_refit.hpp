#pragma once
// Files the user edited under an unfinished forward operation: the changes
// the operation recorded over them made afresh over the files as they now
// stand, keeping every byte of the user's, or refused naming the file and
// the way out.

#include <optional>

#include "forward/request/bound_plan_check.hpp"
#include "forward/store/forward_store.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "provider-v3/src/argv/provider_request.hpp"

namespace tolo::forward {

// Where a file holding keys that an unfinished operation contributes or
// takes back has been edited since it was recorded (the user saving a new
// file over it, say), so that it holds neither what it held then nor what
// the operation writes, the change is recorded afresh over the file as it
// stands: the operation's keys merged into it, or the keys it withdraws
// taken out with the user's values the backup path kept handed back, every
// other byte of the user's kept, as a new plan would; a file of keys the
// user deleted has nothing left to take out. A value under a recorded key
// that is no longer what the provider wrote is refused as a new plan refuses
// it (UsersValueGuard), and so is a value the user set under the key the
// operation adds. Its staged image, made for the old
// bytes, goes first, so that a run stopped between the two steps finds the
// change still to be made afresh. Any other file changed that way is
// refused, named. A finishing operation has made and proved every change
// of its files already, so a file changed since is the user's after it and
// is kept as it stands (a deleted one stays deleted).
// `finishing`: the operation has made and proved its changes already.
ProtocolResult<void> refit_edited_files(const HarnessDescriptor& descriptor, const ForwardStore& store,
                                        const ForwardRequest& request, const std::optional<BundleClaim>& claim,
                                        std::optional<TargetScope> scope, bool finishing, ProviderRecords& records);

// A prepared operation refused again because a file it changes was changed
// since (the user edited it): the refusal names the first such file and what
// gets out. Any other refusal stays as it is.
ProviderError name_edited_entry(ProviderError error, const ForwardStore& store, const ForwardRequest& request);

}  // namespace tolo::forward
