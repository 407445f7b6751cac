#pragma once
// The top of the command line: usage, version, help, and the choice between
// the maintenance surface and the protocol surface.

#include <span>
#include <string>

namespace tolo {

// Runs one command; the result is the exit status, always 0 or 1.
int run_command_line(std::span<const std::string> arguments);

}  // namespace tolo
