#pragma once
// Comparing the paths a plan binds with the paths a command names.

#include <string_view>

namespace tolo {

// True when the two paths have the same components: repeated separators, a
// trailing separator and interior "." components do not matter, while a
// root, a leading "." and ".." do (".." is compared, never resolved).
bool paths_equal(std::string_view a, std::string_view b);

}  // namespace tolo
