#pragma once
// The path an open descriptor was reached by, as the kernel names it now:
// for naming a directory in a message, never for opening anything.

#include <optional>
#include <string>

namespace tolo {

// The absolute path of what `fd` holds open; none when the system does not
// say (no /proc, a descriptor that is not open).
std::optional<std::string> descriptor_path(int fd);

}  // namespace tolo
