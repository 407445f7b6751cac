#pragma once
// Proving, before anything is started, that a prefix's exposure still
// describes the installed bytes: the manifest in bin is present and of the
// schema this build verifies, the executable it names (a plain path inside
// the prefix) hashes to the recorded digest, and the exposed command still
// leads to that executable. The executable is opened once and kept open,
// so what is started is the very file that was hashed. Every refusal is
// provider_unavailable and says that nothing has been started.

#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// The executable the manifest names, verified and still open.
struct VerifiedExecutable {
  UniqueFd file;             // read-only, close-on-exec
  bool interpreted = false;  // a "#!" script, started by the kernel through its interpreter
  std::string path;          // the prefix joined with the manifest's executable, for messages
};

// <prefix>/bin/.<command>.manifest.json, joined from the prefix text.
std::string launch_manifest_path(std::string_view prefix, std::string_view command);

// Reads and verifies the manifest and the executable beneath the prefix,
// then verifies the exposed command `command_path`.
ProtocolResult<VerifiedExecutable> resolve_launch_chain(std::string_view prefix, std::string_view command,
                                                        std::string_view command_path);

// `command_path` still leads to the executable whose digest is `digest`: as
// a link resolving to the same canonical path, as a launcher script (a
// name ending in ".cmd" or ".bat") that names the executable's path, or as
// a regular copy with the same digest.
ProtocolResult<void> verify_exposed_command(std::string_view command_path, std::string_view executable_path,
                                            std::string_view digest);

}  // namespace tolo
