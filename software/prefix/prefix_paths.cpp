#include "software/prefix/prefix_paths.hpp"

#include "storage/fs/path_text.hpp"

namespace tolo {

bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

}  // namespace tolo
