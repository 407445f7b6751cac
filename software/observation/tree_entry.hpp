#pragma once
// One entry of an observed version tree, as a receipt keeps it, and the
// framing through which entries enter a tree digest. A frame of bytes is
// their length as an unsigned 64-bit big-endian integer followed by the
// bytes; one entry is hashed as frame(path), frame(kind text), frame(mode as
// 4 big-endian bytes), frame(payload).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sha256.hpp"

namespace tolo {

namespace receipt {

enum class EntryKind : std::uint8_t { directory, file, link };

// "directory", "file", "link".
std::string_view entry_kind_text(EntryKind kind);
std::optional<EntryKind> parse_entry_kind(std::string_view text);

// The path below the tree's root ("" for the root, names joined by "/"), the
// entry's kind, its permission bits and its payload text: "" for a
// directory, the 64 lower-case hex digits of a file's SHA-256, a link's
// target.
struct Entry {
  std::string path;
  EntryKind kind = EntryKind::directory;
  std::uint32_t mode = 0;
  std::string payload;

  friend bool operator==(const Entry&, const Entry&) = default;
};

}  // namespace receipt

// Feeds frame(bytes) into `hasher`.
void feed_frame(Sha256& hasher, std::string_view bytes);
// Feeds the frame of an integer's big-endian bytes (`width` of them: 4 or 8).
void feed_integer_frame(Sha256& hasher, std::uint64_t value, std::size_t width);

// Feeds one entry: frame(path), frame(kind), frame(mode), frame(payload),
// the payload being raw bytes (a file's 32 digest bytes, not their text).
void feed_tree_entry(Sha256& hasher, std::string_view path, receipt::EntryKind kind, std::uint32_t mode,
                     std::string_view payload);

}  // namespace tolo
