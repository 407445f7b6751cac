/*
 * Finds a path's extension from its text alone and matches it in two ways: has_json_extension
 * ignores ASCII letter case while contribution_parser_for_path does not, so "A.JSON" passes the
 * first and gets no parser from the second.
 */
#include "home/config_edit/path_extension.hpp"

#include "storage/fs/path_text.hpp"

namespace tolo {

std::optional<std::string_view> path_extension(std::string_view path) {
  const auto components = path_components(path);
  if (components.empty()) return std::nullopt;
  const std::string_view name = components.back();
  if (name == "/" || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A name that ends in its dot, such as "a.", gets past this and yields an empty extension, which
  // is not the same as none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool has_json_extension(std::string_view path) {
  const auto extension = path_extension(path);
  if (!extension || extension->size() != 4) return false;
  constexpr std::string_view json = "json";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*extension)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != json[i]) return false;
  }
  return true;
}

std::optional<std::string_view> contribution_parser_for_path(std::string_view path) {
  const auto extension = path_extension(path);
  if (!extension) return std::nullopt;
  if (*extension == "json" || *extension == "jsonc") return "json/1";
  if (*extension == "toml") return "toml/1";
  return std::nullopt;
}

}  // namespace tolo
