#pragma once
// The backup path writes whole files and merges plain JSON settings; a
// target whose written-fields record owns keys of any other kind of file
// (a TOML or JSONC contribution) can only be changed by forward
// configuration, which knows how to edit those formats. This check refuses
// such a target before anything is written.

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

// Success when the target has no written-fields record, or every path it
// records has the extension "json" in any letter case or is a file no
// contribution could edit (no "jsonc" or "toml" extension). Otherwise
// unsupported_operation "this target has structured contributions that
// require forward recovery; {path} holds keys a forward install contributed,
// and a forward remove takes them back: plan-operation --target {target}
// --operation remove --recovery-mode forward, then apply-operation with its
// plan" for the first such path; a record that cannot be read stably gives the
// forward engine's catch-all error, one that does not parse (or names a path
// outside the native namespaces) the stale "forward configuration requires
// the original bound plan and unchanged owned state".
ProtocolResult<void> refuse_structured_contributions(const HarnessDescriptor& descriptor,
                                                     const ResolvedTarget& target);

}  // namespace tolo
