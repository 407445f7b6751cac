#pragma once
// Listing the files of a link-free tree (a backup payload, a setup source)
// by their relative paths, which decides what a restore rewrites.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace tolo {

// The relative texts (prefix + "/" + names) of every entry beneath
// `directory` that is not a directory, in walk order (callers sort).
// Entries are examined without following a link, and a link anywhere
// beneath is refused: integrity_mismatch "{} is a symbolic link and is not
// read through", given as digest_mismatch. Staging files are passed over.
// Other failures are provider_unavailable: "cannot read {} back", "cannot
// read an entry of {}".
ProtocolResult<std::vector<std::string>> walk_tree_relative(std::string_view directory, std::string_view prefix);

// The same beneath the provider's own storage (a backup payload): the
// directory reached as link_free.hpp reaches it, never through a link at
// any component (a link on the way is storage_link_error).
ProtocolResult<std::vector<std::string>> walk_storage_tree_relative(std::string_view directory,
                                                                    std::string_view prefix);

}  // namespace tolo
