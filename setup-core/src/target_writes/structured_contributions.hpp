#pragma once
// The backup path writes whole files and merges plain JSON settings; a
// target whose written-fields record owns keys of any other kind of file
// (a TOML or JSONC contribution) can only be changed by forward
// configuration, which knows how to edit those formats. This check refuses
// such a target before anything is written.

#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "home/provider_state/provider_state.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "storage/fs/file_observation.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

// Success when the target has no written-fields record, or every path it
// records has the extension "json" in any letter case or is a file no
// contribution could edit (no "jsonc" or "toml" extension). Otherwise
// unsupported_operation "this target has structured contributions that
// require forward recovery; {path} holds keys a forward install contributed,
// and a forward remove takes them back: plan-operation --target {target}
// --json --operation remove --recovery-mode forward ..., then
// apply-operation ..." for the first such path, both commands written out
// whole with this build's digest as the release digest and placeholders for
// what only the caller chooses, which the text names as such; a record that cannot be read stably gives the
// forward engine's catch-all error, one that does not parse (or names a path
// outside the native namespaces) the stale "forward configuration requires
// the original bound plan and unchanged owned state". Each of those two goes
// on with "; " and the cause: for a damaged record (see
// damaged_written_fields) why, then that recover-operation moves it aside
// and restore brings the target and its record back; for a failed read the
// record's path, the system error, and that the command can be run again.
// The provider state, where it is needed, is the one `records` read for
// the command, here and in the looks at the record below.
ProtocolResult<void> refuse_structured_contributions(const HarnessDescriptor& descriptor,
                                                     const ResolvedTarget& target, ProviderRecords& records);

// A bundle as a plan-operation names it; none where it is not known.
struct NamedBundle {
  std::optional<std::string> format;
  std::optional<std::string> digest;
  std::optional<std::string> artifact_digest;
};

// The forward remove under `target` written out whole: its plan-operation
// and apply-operation with this build's digest as the release digest, and
// what the placeholders are.
ProtocolResult<std::string> forward_remove_commands(const HarnessDescriptor& descriptor, std::string_view target);

// The commands of a forward road under `target`, written out whole: the
// install's plan-operation and apply-operation with the bundle `named` (a
// placeholder for each of its values not known) and this build's digest as
// the release digest, then the same two for the remove, and what the
// placeholders are, `bundle_file` saying what <bundle-file> is.
ProtocolResult<std::string> forward_install_then_remove_commands(const HarnessDescriptor& descriptor,
                                                                 std::string_view target, const NamedBundle& named,
                                                                 std::string_view bundle_file);

// The road that takes out the keys a forward install contributed to files
// (`hosts` of them) the written-fields record enters as unproven: "the
// forward install that contributed them, planned again with the bundle it
// applied, records them again where the file / each file still holds
// what that install put there, and a forward remove then takes them out:
// " and that install's plan-operation and apply-operation written
// out whole under `target`, with the bundle's format and digests `state`
// records (a placeholder for any it does not) and this build's digest as the
// release digest, then the same for the remove, and what the placeholders
// are. Where a file the record enters as unproven is held by no backup from
// before this provider wrote into it, refuse_structured_contributions
// refuses the backup path, which would drop the state and record this road
// starts from: "this target has structured contributions that require
// forward recovery; {path} holds keys a forward install contributed that no
// record names any more, and no backup holds it from before this provider
// wrote into it; " and this road.
ProtocolResult<std::string> unproven_host_road(const HarnessDescriptor& descriptor, std::string_view target,
                                               std::size_t hosts, const ProviderState* state);

// Whether that road is the one for such files: `state` was written by a
// forward operation (it names no backup), whose install contributed to
// them. After a backup-path change nothing names a road where no backup
// holds them, and the backup path leaves them in place.
bool forward_road_applies(const ProviderState* state);

// The refusal refuse_structured_contributions gives a damaged record (see
// damaged_written_fields), with `way_out` in place of its own; none when
// the record is not damaged.
std::optional<ProtocolError> damaged_written_fields_refusal(const HarnessDescriptor& descriptor,
                                                            const ResolvedTarget& target, std::string_view way_out,
                                                            ProviderRecords& records);

// Why the written-fields record is damaged, naming its path: it is not one
// regular file within the read bound (a directory, a link, a special file,
// one with more links), or it does not parse as a record of this provider,
// or it is absent or holds no entry while the kept entries beside it name a
// path the provider state records as written, or it is absent while that
// state proves it lost (lost_by_forward_state): a lost record, whose way out
// in the refusals is recover-operation, which rebuilds it.
// None when it is absent or sound, or when reading it failed for a cause
// that passes (a failed system call, a file changing while it was read).
std::optional<std::string> damaged_written_fields(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                                  ProviderRecords& records);

// The same for recovery, which acts only on what it read whole: a read that
// failed for a cause that passes is the error, provider_unavailable "cannot
// read {path}: {system error}" (or "{path} changed while it was read"), so
// that a damaged record met by a failed call is never taken for none.
ProtocolResult<std::optional<std::string>> written_fields_damage(const HarnessDescriptor& descriptor,
                                                                 const ResolvedTarget& target,
                                                                 ProviderRecords& records);

// The written-fields record as it stands, read stably (read_file_stably);
// none when what stands there is no record a read can give (the damage
// written_fields_damage names). A read that failed for a cause that passes
// is the error, as for written_fields_damage, so that it is never taken for
// an absent record.
ProtocolResult<std::optional<Observation>> observe_written_fields(const HarnessDescriptor& descriptor,
                                                                  const ResolvedTarget& target);

// Why an absent written-fields record was lost where nothing beside it
// says so, when the provider state standing was written by a forward
// operation (which always leaves the record) and records a written path
// whose keys a record may own; none otherwise. written_fields_damage leaves
// this proof out, so that recovery asks the forward store's record first.
// A call that failed while it looked is the error, naming the path.
ProtocolResult<std::optional<std::string>> lost_by_forward_state(const HarnessDescriptor& descriptor,
                                                                  const ResolvedTarget& target,
                                                                  ProviderRecords& records);

}  // namespace tolo
