#include "storage/fs/plain_names.hpp"

#include "storage/fs/path_text.hpp"

namespace tolo {

bool is_plain_name(std::string_view text) {
  if (text.empty()) return false;
  if (text.find_first_of("/:\\") != std::string_view::npos) return false;
  return text.back() != ' ' && text.back() != '.';
}

bool is_plain_relative_path(std::string_view text) {
  if (text.empty()) return false;
  if (text.find_first_of(":\\") != std::string_view::npos) return false;
  for (std::string_view component : path_components(text))
    if (component == "/" || component == "." || component == "..") return false;
  return true;
}

}  // namespace tolo
