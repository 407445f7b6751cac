#pragma once
// The agreement between a manifest's declared files and the payload the
// archive carries under "files/": every declared file present with its
// declared length and digest, every payload member declared, every path safe,
// and nothing beyond the bundle's limits or the system's caps.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "home/written_fields/declared_file_set.hpp"
#include "model/harness_descriptor.hpp"
#include "provider-v3/src/bundle/manifest.hpp"
#include "provider-v3/src/bundle/zip_reader.hpp"

namespace tolo {

// Checks the declared files against the archive's members; `artifact_length`
// is the whole artifact's length. The first failure ends the check.
ProtocolResult<DeclaredFileSet> check_declared_files(const bundle::Manifest& manifest,
                                                     const std::vector<BundleMember>& members,
                                                     std::uint64_t artifact_length);

// Whether every declared file can be written into the agent's home: no path
// both a file and the directory of another declared path, no file in place
// of a directory namespace or beneath a file namespace, and every file name
// short enough to be staged under the system's NAME_MAX. Walks the paths in
// byte order; the first that cannot be written is refused, named.
ProtocolResult<void> check_declared_layout(const DeclaredFileSet& files, const HarnessDescriptor& descriptor);

}  // namespace tolo
