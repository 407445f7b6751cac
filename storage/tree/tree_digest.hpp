#pragma once
// Tree digests: one DigestText standing for the exact state of a set of
// paths in a directory tree: which entries exist, their kinds (directory,
// link, executable or plain file), link texts and file contents. Times,
// owners and permission bits other than the execute bits do not count.
// Walks never follow a link they meet, pass over staging files at every
// depth, and leave out entries that vanish while they are walked. A FIFO,
// socket or device in the tree is refused instead of being read. The first
// failure ends the digest; no partial digest is returned.

#include <string>
#include <string_view>
#include <vector>

#include "storage/digest/digest.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

// The digest of the selected relative paths beneath `root` (each path with
// everything beneath it). Selected paths equal to one of `root_names` are
// dropped, duplicates and paths beneath another selected path count once,
// and absent paths contribute nothing; during the walks the top-level
// entries named in `root_names` are left out. The root must be a directory
// (a link to one is followed): else invalid_target "{} is not a directory".
Result<DigestText> digest_tree_selection(std::string_view root, const std::vector<std::string>& selected,
                                         const std::vector<std::string>& root_names);

// digest_tree_selection over the target's canonical path with the root
// names being the control directory name followed by `extra_root_names`.
Result<DigestText> digest_directory_tree(const ResolvedTarget& target, const std::vector<std::string>& selected,
                                         const std::vector<std::string>& extra_root_names);

// The digest of everything beneath `directory`, without an entry for the
// directory itself and with no names left out.
Result<DigestText> digest_plain_tree(std::string_view directory);

}  // namespace tolo
