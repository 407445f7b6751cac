/*
 * Feeds each entry's texts, in list order, into one running SHA-256, so lists that should digest
 * alike must be sorted first.
 */
#include "storage/tree/tree_entry.hpp"

#include <algorithm>

#include "platform/sha256.hpp"

namespace tolo {

DigestText digest_tree_entries(const std::vector<TreeEntry>& entries) {
  static constexpr char kZero = '\0';
  Sha256 sha;
  for (const TreeEntry& entry : entries) {
    sha.update(entry.path);
    // Without this NUL, path "a" with kind "bc" and path "ab" with kind "c" would hash alike.
    sha.update(&kZero, 1);
    sha.update(entry.kind);
    sha.update(&kZero, 1);
    sha.update(entry.value);
    sha.update(&kZero, 1);
  }
  return digest_text(sha.finish());
}

void sort_tree_entries(std::vector<TreeEntry>& entries) {
  // std::string compares bytes as unsigned, which is the order wanted.
  std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
}

}  // namespace tolo
