/*
 * Compares paths by their components and makes relative ones absolute, asking the system only for
 * the working directory.
 */
#include "software/prefix/prefix_paths.hpp"

#include <limits.h>
#include <unistd.h>

#include "storage/fs/path_text.hpp"

namespace tolo {

bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

std::string absolute_prefix_path(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string directory(PATH_MAX, '\0');
  if (::getcwd(directory.data(), directory.size()) == nullptr) return std::string(path);
  // Cuts the zero padding after getcwd's text, which would otherwise end up inside the joined
  // path.
  directory.resize(std::char_traits<char>::length(directory.c_str()));
  return lexically_normal(join_path(directory, path));
}

}  // namespace tolo
