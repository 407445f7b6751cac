/*
 * Turns tree entries into an unambiguous byte stream for a hasher. Every field passes through
 * feed_frame, which puts its length first, so the fields "ab", "c" and "a", "bc" hash differently.
 */
#include "software/observation/tree_entry.hpp"

#include <array>

namespace tolo {

namespace receipt {

std::string_view entry_kind_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::directory: return "directory";
    case EntryKind::file: return "file";
    case EntryKind::link: return "link";
  }
  // Reached only by a value outside the enumeration.
  return "directory";
}

std::optional<EntryKind> parse_entry_kind(std::string_view text) {
  if (text == "directory") return EntryKind::directory;
  if (text == "file") return EntryKind::file;
  if (text == "link") return EntryKind::link;
  return std::nullopt;
}

}  // namespace receipt

// The width may be at most 8, the size of the buffer. Mode 0755 is 0x1ed, so at width 4 the bytes
// are 00 00 01 ed, framed with the length 4.
void feed_integer_frame(Sha256& hasher, std::uint64_t value, std::size_t width) {
  std::array<char, 8> bytes{};
  for (std::size_t k = 0; k < width; ++k) bytes[k] = static_cast<char>(value >> (8 * (width - 1 - k)));
  feed_frame(hasher, std::string_view(bytes.data(), width));
}

void feed_frame(Sha256& hasher, std::string_view bytes) {
  std::array<char, 8> length{};
  const auto size = static_cast<std::uint64_t>(bytes.size());
  for (std::size_t k = 0; k < 8; ++k) length[k] = static_cast<char>(size >> (8 * (7 - k)));
  hasher.update(std::string_view(length.data(), length.size()));
  hasher.update(bytes);
}

void feed_tree_entry(Sha256& hasher, std::string_view path, receipt::EntryKind kind, std::uint32_t mode,
                     std::string_view payload) {
  feed_frame(hasher, path);
  feed_frame(hasher, receipt::entry_kind_text(kind));
  feed_integer_frame(hasher, mode, 4);
  feed_frame(hasher, payload);
}

}  // namespace tolo
