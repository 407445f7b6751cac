#pragma once
// Tree digests: one DigestText standing for the exact state of a set of
// paths in a directory tree: which entries exist, their kinds (directory,
// link, executable or plain file), link texts and file contents. Times,
// owners and permission bits other than the execute bits do not count.
// Walks never follow a link they meet, pass over staging files at every
// depth, and leave out entries that vanish while they are walked. A FIFO,
// socket or device in the tree is refused instead of being read. The first
// failure ends the digest; no partial digest is returned.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/digest/digest.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"
#include "storage/tree/links.hpp"

namespace tolo {

// A regular file a digest read: whether it was executable and the digest
// of its bytes, by its path as the digest's entries name it.
struct DigestedFile {
  bool executable = false;
  DigestText digest;
  std::uint64_t size = 0;
};
using DigestedFiles = std::map<std::string, DigestedFile, std::less<>>;

// The digest of the selected relative paths beneath `root` (each path with
// everything beneath it). Selected paths equal to one of `root_names` are
// dropped, duplicates and paths beneath another selected path count once,
// and absent paths contribute nothing; during the walks the top-level
// entries named in `root_names` are left out. The root must be a directory
// (a link to one is followed): else invalid_target "{} is not a directory".
// With `files`, every regular file read is put there too, so that a
// caller can tell what each held without reading it again.
// With `links`, it is given the links the walk met and what it passed over
// (WalkedLinks), for a look for links under the same lock that follows.
Result<DigestText> digest_tree_selection(std::string_view root, const std::vector<std::string>& selected,
                                         const std::vector<std::string>& root_names, DigestedFiles* files = nullptr,
                                         WalkedLinks* links = nullptr);

// digest_tree_selection over the target's canonical path with the root
// names being the control directory name followed by `extra_root_names`.
Result<DigestText> digest_directory_tree(const ResolvedTarget& target, const std::vector<std::string>& selected,
                                         const std::vector<std::string>& extra_root_names,
                                         DigestedFiles* files = nullptr, WalkedLinks* links = nullptr);

// What a file this process has just written holds: the digest of the bytes
// and their number.
struct FileContent {
  DigestText digest;
  std::uint64_t size = 0;
};

// The status of a file a writer has put in place, taken through the
// directory it holds open once every file of its change stands.
struct WrittenStatus {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  std::uint64_t size = 0;
};

// A regular file this process has just put at `path` (relative to the
// target's root), and what it holds; with the status its writer took of
// it, when it took one.
struct WrittenFile {
  std::string path;
  FileContent content;
  std::optional<WrittenStatus> status;
};

// What digest_directory_tree gives over the paths of `files` while each of
// them still holds what this process wrote there, worked out without reading
// them back: for a writer that has just put those bytes there under the
// target's lock. Each path's status is taken as the digest would take it:
// the kind comes from it, and it must be a regular file of the size written,
// no two of them the same file (names a filesystem folds together). None
// when anything is otherwise, or a path is not plain ("/"-separated UTF-8
// names, none empty, "." or ".."), is given twice or lies beneath another,
// or a status cannot be taken: the caller then digests the tree. Where the
// writer took every file's status, those are taken as they are, and nothing
// is looked up again.
std::optional<DigestText> digest_written_files(const ResolvedTarget& target, const std::vector<WrittenFile>& files,
                                               const std::vector<std::string>& extra_root_names);

// The digest of everything beneath `directory`, without an entry for the
// directory itself and with no names left out.
Result<DigestText> digest_plain_tree(std::string_view directory);

}  // namespace tolo
