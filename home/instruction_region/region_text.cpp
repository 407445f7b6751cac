#include "home/instruction_region/region_text.hpp"

#include <algorithm>

namespace tolo {
namespace {

constexpr std::string_view kFence = "---";

// The front matter of a text with a region ends at the latest where the
// region begins. Only a text with two begin markers can say otherwise, and
// such a text is refused before it gets here; this keeps the slices valid.
std::size_t front_matter_before(std::string_view text, const TextSlice& region) {
  return std::min(find_front_matter_prefix(text), region.start);
}

}  // namespace

bool instruction_markers_well_formed(std::string_view text) {
  const std::size_t begin = text.find(kRegionBeginMarker);
  const std::size_t end = text.find(kRegionEndMarker);
  if (begin == std::string_view::npos) return end == std::string_view::npos;
  if (end == std::string_view::npos || end < begin) return false;
  if (text.find(kRegionBeginMarker, begin + kRegionBeginMarker.size()) != std::string_view::npos) return false;
  return text.find(kRegionEndMarker, end + kRegionEndMarker.size()) == std::string_view::npos;
}

std::optional<TextSlice> find_instruction_region(std::string_view text) {
  const std::size_t begin = text.find(kRegionBeginMarker);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t end_marker = text.find(kRegionEndMarker);
  if (end_marker == std::string_view::npos || end_marker < begin) return std::nullopt;
  std::size_t end = end_marker + kRegionEndMarker.size();
  if (text.substr(end, 2) == "\r\n")
    end += 2;
  else if (end < text.size() && text[end] == '\n')
    end += 1;
  return TextSlice{begin, end - begin};
}

std::size_t find_front_matter_prefix(std::string_view text) {
  std::size_t pos;
  if (text.starts_with("---\n"))
    pos = 4;
  else if (text.starts_with("---\r\n"))
    pos = 5;
  else
    return 0;

  while (true) {
    const std::size_t fence = text.find(kFence, pos);
    if (fence == std::string_view::npos) return 0;
    const std::size_t after = fence + kFence.size();
    pos = after;
    if (text[fence - 1] != '\n') continue;  // not at the start of a line
    if (after == text.size()) return 0;     // a closing fence needs a line ending
    std::size_t end;
    if (text.substr(after, 2) == "\r\n")
      end = after + 2;
    else if (text[after] == '\n')
      end = after + 1;
    else
      continue;  // four dashes, or a fence with more text on its line
    if (text.substr(end, 2) == "\r\n")
      end += 2;
    else if (end < text.size() && text[end] == '\n')
      end += 1;
    return text.find(kRegionBeginMarker, end) != std::string_view::npos ? end : 0;
  }
}

std::string splice_instruction_region(std::string_view base, std::string_view region) {
  std::string out;
  if (auto own = find_instruction_region(base)) {
    out.append(base.substr(0, own->start));
    out.append(region);
    out.append(base.substr(own->end()));
  } else if (!base.empty()) {
    out.append(base);
    if (base.back() != '\n') out.push_back('\n');
    out.append(region);
  } else {
    out.append(region);
  }
  return out;
}

InstalledRegion install_instruction_region(std::string_view base, std::string_view section) {
  const auto section_region = find_instruction_region(section);
  const std::string_view desired = section_region ? section_region->of(section) : section;
  if (auto own = find_instruction_region(base); own && own->of(base) == desired)
    return {std::string(base), false};
  if (!base.empty()) return {splice_instruction_region(base, desired), true};
  return {std::string(section), true};
}

std::string merge_instruction_region(std::string_view current, std::string_view declared) {
  const auto region = find_instruction_region(current);
  if (!region) return std::string(declared);
  const std::string_view carried = region->of(current);
  if (find_instruction_region(declared)) return install_instruction_region(declared, carried).text;

  std::string spliced = splice_instruction_region(declared, carried);
  const std::size_t front_matter = front_matter_before(current, *region);
  if (front_matter > 0 && !spliced.starts_with("---\n"))
    return std::string(current.substr(0, front_matter)) + spliced;
  return spliced;
}

std::optional<std::string> managed_instruction_bytes(std::string_view text) {
  const auto region = find_instruction_region(text);
  if (!region) return std::nullopt;
  std::string out(text.substr(0, front_matter_before(text, *region)));
  out.append(region->of(text));
  return out;
}

std::optional<std::string> strip_instruction_region(std::string_view text) {
  const auto region = find_instruction_region(text);
  if (!region) return std::nullopt;
  const std::size_t front_matter = front_matter_before(text, *region);
  std::string out(text.substr(front_matter, region->start - front_matter));
  out.append(text.substr(region->end()));
  return out;
}

}  // namespace tolo
