/*
 * Judges archive entry names by their text alone, without touching the filesystem.
 * validate_archive_entry_path looks at a whole path and explains its refusal, check_portable_name
 * looks at one component and answers with a fixed text, and check_inside_destination compares a
 * joined path with its destination.
 */
#include "software/extraction/entry_paths.hpp"

#include <array>

#include "platform/unicode.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {
namespace {

std::unexpected<IoError> refused_name() { return io_fail(IoError::other(kDestinationRefusalText)); }

// Windows ignores case in these names, so "com1" is raised to "COM1" and refused for its digit 1.
// "COM0" and "COM10" pass.
bool is_reserved_device_name(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view reserved : kPlain)
    if (upper == reserved) return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // The superscript digits one to three take two bytes each in UTF-8, so the single-byte test
  // above does not see them.
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

}  // namespace

Result<std::string> validate_archive_entry_path(std::string_view path) {
  if (path.empty()) return fail(ErrorCode::integrity_mismatch, "archive entry has an empty path");
  if (path.front() == '/' || path.front() == '\\')
    return fail(ErrorCode::integrity_mismatch, "archive entry {} is an absolute path", path);
  if (path.find('\\') != std::string_view::npos)
    return fail(ErrorCode::integrity_mismatch,
                "archive entry {} contains a backslash, which names a different file on each system", path);
  if (path.find('\0') != std::string_view::npos)
    return fail(ErrorCode::integrity_mismatch, "archive entry path contains a NUL byte");
  // Any first byte followed by a colon is refused, letter or not.
  if (path.size() > 1 && path[1] == ':')
    return fail(ErrorCode::integrity_mismatch, "archive entry {} carries a drive letter", path);
  // Compares whole components, so "a..b" passes while "a/../b" does not. The `<=` lets a path
  // ending in '/' yield one last empty component.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..")
      return fail(ErrorCode::integrity_mismatch, "archive entry {} climbs out of the destination", path);
    start = slash + 1;
  }
  return std::string(path);
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

Result<void> check_inside_destination(std::string_view destination, std::string_view joined) {
  bool climbs = false;
  // The prefix test alone would accept "/stage/../etc" as lying beneath "/stage".
  for (std::string_view component : path_components(joined)) climbs = climbs || component == "..";
  if (climbs || !strip_path_prefix(joined, destination))
    return fail(ErrorCode::integrity_mismatch, "{} is not inside {}", joined, destination);
  return {};
}

IoResult<void> check_portable_name(std::string_view name) {
  if (name.empty() || !is_valid_utf8(name)) return refused_name();
  if (name.back() == ' ' || name.back() == '.') return refused_name();
  for (char c : name) {
    // The cast matters where char is signed: the bytes of non-ASCII letters would be negative and
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return refused_name();
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) return refused_name();
  }
  // Only the part before the first dot counts, so "nul.tar.gz" is refused as "nul".
  if (is_reserved_device_name(name.substr(0, name.find('.')))) return refused_name();
  return {};
}

}  // namespace tolo
