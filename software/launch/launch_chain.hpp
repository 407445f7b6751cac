#pragma once
// Proving, before anything is started, that a prefix's exposure still
// describes the installed bytes: the manifest in bin is present and of the
// schema this build verifies, the executable it names (a plain path inside
// the prefix) hashes to the recorded digest, and the exposed command still
// leads to that executable. The file the command leads to stays open, so
// that the start runs that very file, or, where it must go by the path,
// confirms just before that the command still leads to it. Every refusal is
// provider_unavailable and says that nothing has been started.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// The executable the manifest names, verified, and the file the exposed
// command leads to, held open: the executable itself when the command is a
// link to it, else the command's own file (a launcher or a copy). Holding
// it keeps its device and inode from passing to another file.
struct VerifiedExecutable {
  UniqueFd file;     // read-only, close-on-exec: the started program never inherits it
  std::string path;  // the prefix joined with the manifest's executable, for messages
};

// <prefix>/bin/.<command>.manifest.json, joined from the prefix text.
std::string launch_manifest_path(std::string_view prefix, std::string_view command);

// What a refusal of the manifest names after its fixed text as the way out,
// asked for only when the manifest is refused; none names nothing.
using ManifestWayOut = std::function<std::optional<std::string>()>;

// Reads and verifies the manifest and the executable beneath the prefix,
// then verifies the exposed command `command_path`. A manifest that is
// missing, unreadable, unusable or of another schema is refused with its
// fixed text, then " {way out}." when `way_out` gives one.
ProtocolResult<VerifiedExecutable> resolve_launch_chain(std::string_view prefix, std::string_view command,
                                                        std::string_view command_path,
                                                        const ManifestWayOut& way_out = {});

// `command_path` still leads to the executable whose digest is `digest`: as
// a link resolving to the same canonical path, as a launcher script (a
// name ending in ".cmd" or ".bat") that names the executable's path, or as
// a regular copy with the same digest. Gives the launcher or the copy, held
// open as it was read; none for a link, which leads to the executable.
ProtocolResult<std::optional<UniqueFd>> verify_exposed_command(std::string_view command_path,
                                                               std::string_view executable_path,
                                                               std::string_view digest);

// "{command_path} no longer names {executable_path}; nothing has been
// started" unless `command_path`, its links followed as a start follows
// them, leads to the file held by `verified`.
ProtocolResult<void> confirm_same_file(std::string_view command_path, const VerifiedExecutable& verified);

}  // namespace tolo
