#include "setup-core/src/target_writes/structured_contributions.hpp"

#include "home/config_edit/path_extension.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/stable_read.hpp"

namespace tolo {

ProtocolResult<void> refuse_structured_contributions(const HarnessDescriptor& descriptor,
                                                     const ResolvedTarget& target) {
  const std::string relative = join_path(target.control_directory_name, kWrittenFieldsName);
  const Observation observed = TOLO_TRY_PROTOCOL(read_file_stably(target.canonical_path, relative));
  if (!observed.file) return {};

  auto record = parse_written_fields(observed.content);
  if (!record)
    return refuse(ReasonCode::stale, "forward configuration requires the original bound plan and unchanged owned state");
  // Keys of a JSON file are this path's own. An entry for a file no
  // contribution could edit (an earlier build recorded the members of any
  // file whose content was a JSON object) says nothing: this path writes and
  // withdraws such a file whole, and forgets the entry when it does.
  // The backup path cannot take them back; the refusal names what does.
  for (const auto& [path, keys] : *record)
    if (!records_keys_for(path) && contribution_parser_for_path(path))
      return refuse(ReasonCode::unsupported_operation,
                    "this target has structured contributions that require forward recovery; {} holds keys a forward "
                    "install contributed, and a forward remove takes them back: plan-operation --target {} "
                    "--operation remove --recovery-mode forward, then apply-operation with its plan",
                    lossy_utf8(path), lossy_utf8(target.canonical_path));
  // A record naming a path outside the native namespaces is not one this
  // provider wrote; nothing may be planned over it.
  if (!check_written_fields_paths(*record, descriptor))
    return refuse(ReasonCode::stale, "forward configuration requires the original bound plan and unchanged owned state");
  return {};
}

}  // namespace tolo
