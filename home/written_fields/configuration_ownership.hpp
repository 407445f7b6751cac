#pragma once
// What the provider owns in a target, derived from the written-fields record
// and the provider state file: for every recorded written path, the whole
// file or a contribution of top-level keys with the parser that edits it.
// The statement is a JSON array of entries, or null whenever the records
// cannot be trusted (malformed, ambiguous, another provider's or target's,
// or disagreeing). Reads two files, writes nothing, never fails.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/json/value.hpp"

namespace tolo {

namespace ownership_limits {
inline constexpr std::size_t max_paths = 8192;
inline constexpr std::size_t max_keys = 2000;
inline constexpr std::size_t max_path_bytes = 4096;
inline constexpr std::size_t max_component_bytes = 255;
inline constexpr std::size_t max_key_bytes = 255;
}  // namespace ownership_limits

// The written-fields record as read for ownership: its members in the
// record's order.
using RecordedFields = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The entries as JSON (each {"path", "ownership", "parser_id",
// "ownership_keys"}, in byte order of the path), or JSON null.
json::Value derive_configuration_ownership(const HarnessDescriptor& descriptor, std::string_view target_root,
                                           const LoadedProviderState& state);
// The same, but a written-fields record that could not be read stably is
// that read's error rather than null: the record may well be sound.
Result<json::Value> read_configuration_ownership(const HarnessDescriptor& descriptor, std::string_view target_root,
                                                 const LoadedProviderState& state);

// True when the record names a path that is not a recorded written path.
bool has_unrecorded_path(const RecordedFields& record, const std::set<std::string, std::less<>>& written);

// At most 4096 bytes; no control character (below U+0020 or U+007F to
// U+009F), ":" or "\"; "/"-separated components that are non-empty, at most
// 255 bytes, and neither "." nor "..".
bool valid_recorded_path(std::string_view path);

// Every key 1 to 255 bytes without a control character.
bool valid_top_level_keys(const std::vector<std::string>& keys);

}  // namespace tolo
