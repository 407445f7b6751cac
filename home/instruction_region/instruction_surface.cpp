/*
 * Reads the whole instruction file under a size bound and passes on only text that is UTF-8 with
 * well-formed markers. Failures become one kind of provider error carrying the path.
 */
#include "home/instruction_region/instruction_surface.hpp"

#include <cerrno>

#include "home/instruction_region/region_text.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/bounded_read.hpp"

namespace tolo {

ProtocolResult<std::string> read_instruction_surface(std::string_view path) {
  auto content = read_bounded_regular_file(path, kInstructionFileMaxBytes, FinalLink::follow);
  if (!content) {
    // Returns before the checks below, so callers can't tell a missing file from an empty one by
    // the text alone.
    if (content.error().err == ENOENT) return std::string();
    auto refused = refuse(ReasonCode::provider_unavailable, "cannot read instruction surface {}: {}", lossy_utf8(path),
                          content.error().system_worded_cause());
    // The errno goes along as a failed call only when the error is not already marked seen.
    if (!content.error().seen) refused.error().failed_call = {content.error().err, "read"};
    return refused;
  }
  if (!is_valid_utf8(*content))
    return refuse(ReasonCode::provider_unavailable, "cannot read instruction surface {}: {}", lossy_utf8(path),
                  "the file is not valid UTF-8");
  if (!instruction_markers_well_formed(*content))
    return refuse(ReasonCode::provider_unavailable, "instruction surface {} has ambiguous markers", lossy_utf8(path));
  // Dereferencing gives an lvalue, so without the move the whole text would be copied.
  return std::move(*content);
}

ProtocolError instruction_reread_error(std::string_view path, std::string_view error) {
  return ProtocolError::coded(ReasonCode::provider_unavailable,
                              fmt::format("cannot re-read instruction surface {}: {}", lossy_utf8(path), error));
}

}  // namespace tolo
