#pragma once
// Comparing the paths a plan binds with the paths a command names.

#include <string>
#include <string_view>

namespace tolo {

// True when the two paths have the same components: repeated separators, a
// trailing separator and interior "." components do not matter, while a
// root, a leading "." and ".." do (".." is compared, never resolved).
bool paths_equal(std::string_view a, std::string_view b);

// `path` made absolute against the working directory, as an install writes
// a prefix into the command's link; `path` itself when the working
// directory cannot be read.
std::string absolute_prefix_path(std::string_view path);

}  // namespace tolo
