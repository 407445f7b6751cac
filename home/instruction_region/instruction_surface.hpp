#pragma once
// Reading the agent's instruction file for a region change: the whole file
// as UTF-8 text, with its markers checked before any change is prepared.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

// The largest instruction file read: the same bound as a whole projection
// (64 MiB), far above any real instruction file.
inline constexpr std::size_t kInstructionFileMaxBytes = std::size_t{64} << 20;

// The text of the instruction file at `path`, a symbolic link at the path
// followed. A missing file reads as the empty text. Only a regular file is
// read, within kInstructionFileMaxBytes, so a FIFO or a device at the path
// cannot hang the read. Refusals, reason provider_unavailable:
// "cannot read instruction surface {}: {}" for every read failure and for
// text that is not UTF-8, and "instruction surface {} has ambiguous markers"
// for a text whose markers are not one ordered pair.
ProtocolResult<std::string> read_instruction_surface(std::string_view path);

// "cannot re-read instruction surface {}: {}" (provider_unavailable), for an
// apply whose second read of the instruction file fails.
ProtocolError instruction_reread_error(std::string_view path, std::string_view error);

}  // namespace tolo
