#pragma once
// One entry of a tree digest and the byte framing that digests a list of
// them.

#include <string>
#include <vector>

#include "storage/digest/digest.hpp"

namespace tolo {

inline constexpr std::string_view kEntryDirectory = "dir";
inline constexpr std::string_view kEntryLink = "link";
inline constexpr std::string_view kEntryExecutable = "file:x";  // a file with any of the 0111 bits
inline constexpr std::string_view kEntryFile = "file:-";

struct TreeEntry {
  std::string path;   // relative to the digest root, "/"-joined; "" is the root itself
  std::string kind;   // one of the four kinds above
  std::string value;  // "" for a directory, the stored link text, or the content digest
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// SHA-256 over path NUL kind NUL value NUL for each entry in the order
// given, nothing before or after; no entries give the digest of no bytes.
DigestText digest_tree_entries(const std::vector<TreeEntry>& entries);

// Sorts entries ascending by the bytes of their paths.
void sort_tree_entries(std::vector<TreeEntry>& entries);

}  // namespace tolo
