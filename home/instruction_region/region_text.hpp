#pragma once
// The marked instruction region inside the agent's instruction file, as pure
// text operations. The protocol's consumer keeps its own section between
// ":::begin-qarn" and ":::end-qarn"; everything outside the region (and the
// front-matter block in front of it) belongs to the setup or the user and
// comes through every operation here byte for byte. Positions are byte
// offsets; markers are matched as exact bytes anywhere, mid-line included.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolo {

inline constexpr std::string_view kRegionBeginMarker = ":::begin-qarn";
inline constexpr std::string_view kRegionEndMarker = ":::end-qarn";

// A slice of a text: its start offset and its length in bytes.
struct TextSlice {
  std::size_t start = 0;
  std::size_t length = 0;
  std::size_t end() const { return start + length; }
  std::string_view of(std::string_view text) const { return text.substr(start, length); }
};

// True for a text with neither marker, or with exactly one begin marker
// followed by exactly one end marker. Anything else is ambiguous, and no
// operation may guess which pair was meant.
bool instruction_markers_well_formed(std::string_view text);

// From the first begin marker through the first end marker (searched from
// the start of the text) and the one line ending (CR LF or LF) right after
// it. None when either marker is missing or the end marker comes first.
std::optional<TextSlice> find_instruction_region(std::string_view text);

// Length of the "---" fenced block at the very start of the text, with at
// most one empty line after its closing fence. It counts only when a begin
// marker follows it; otherwise, and without a block, the length is zero.
std::size_t find_front_matter_prefix(std::string_view text);

// `region` placed into `base`: in place of base's own region, or appended
// after base (on a line of its own), or alone for an empty base.
std::string splice_instruction_region(std::string_view base, std::string_view region);

struct InstalledRegion {
  std::string text;
  bool changed = false;
};
// Installs the region of `section` (the whole section when it has none) into
// `base`. An identical region leaves base unchanged; an empty base receives
// the whole section, its front matter and surrounding text included.
InstalledRegion install_instruction_region(std::string_view base, std::string_view section);

// The `declared` text of a setup written over the `current` instruction file
// with the current region carried into it, and with the current front matter
// kept in front when the declared text brings none of its own.
std::string merge_instruction_region(std::string_view current, std::string_view declared);

// The bytes the provider owns in the text: its front matter followed by its
// region. None when the text has no region.
std::optional<std::string> managed_instruction_bytes(std::string_view text);

// The text without its front matter and its region; whatever lay between
// them and after the region stays. None when the text has no region.
std::optional<std::string> strip_instruction_region(std::string_view text);

}  // namespace tolo
