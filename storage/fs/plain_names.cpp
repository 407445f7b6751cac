/*
 * Judges names and relative paths by their text alone, without looking at the disk. The plain path
 * check goes through path_components and so tolerates what that drops; the strict one scans the
 * segments itself, because dropped empty ones would go unnoticed.
 */
#include "storage/fs/plain_names.hpp"

#include <algorithm>

#include "storage/fs/path_text.hpp"

namespace tolo {

bool is_plain_name(std::string_view text) {
  if (text.empty()) return false;
  if (text.find_first_of("/:\\") != std::string_view::npos) return false;
  return text.back() != ' ' && text.back() != '.';
}

bool is_plain_relative_path(std::string_view text) {
  if (text.empty()) return false;
  if (text.find_first_of(":\\") != std::string_view::npos) return false;
  // So "a/./b//" passes and "./a" does not.
  for (std::string_view component : path_components(text))
    if (component == "/" || component == "." || component == "..") return false;
  return true;
}

bool is_strict_relative_path(std::string_view text, std::size_t max_segment_bytes) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    // For "a/" the second round starts at the end of the text, finds an empty segment and refuses
    // it.
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view segment = text.substr(start, end - start);
    if (segment.empty() || segment.size() > max_segment_bytes || segment == "." || segment == "..") return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

bool is_single_entry_name(std::string_view text) {
  // The explicit length 2 keeps the NUL in the searched set; a plain literal would end before it.
  return !text.empty() && text != "." && text != ".." && text.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace tolo
