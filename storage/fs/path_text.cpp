/*
 * Path texts are handled by cutting them into components and, where a text is wanted back, joining
 * the ones kept. path_components does the cutting for the other helpers, except the two that join,
 * so they agree on what counts as a component. Its views point into the caller's text, which must
 * outlive them; file_name and strip_path_prefix pass such views on.
 */
#include "storage/fs/path_text.hpp"

namespace tolo {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute) out.emplace_back("/");
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::size_t start = pos;
    std::string_view piece = path.substr(start, slash - start);
    pos = slash + 1;
    // "/a//./b/" gives "/", "a", "b", while "./a/./b" gives ".", "a", "b".
    if (piece.empty()) continue;
    // "./a" keeps its leading "."; everywhere else "." says nothing.
    if (piece == "." && (absolute || start != 0)) continue;
    out.push_back(piece);
  }
  return out;
}

std::string join_components(const std::vector<std::string_view>& components) {
  std::string out;
  for (std::string_view c : components) {
    // The root replaces whatever was joined so far, and since it ends in "/" the next component
    // adds no second separator.
    if (c == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(c);
  }
  return out;
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string lexically_normal(std::string_view absolute) {
  std::vector<std::string_view> kept;
  for (std::string_view c : path_components(absolute))
    if (c != ".") kept.push_back(c);
  std::string out = join_components(kept);
  // Splitting lost the trailing separator, so it is put back: "/a/./b//" becomes "/a/b/", but "//"
  // stays "/".
  if (absolute.size() > 1 && absolute.back() == '/' && out != "/") out += '/';
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  std::vector<std::string_view> components = path_components(path);
  if (components.empty() || (components.size() == 1 && components.front() == "/")) return std::nullopt;
  components.pop_back();
  return join_components(components);
}

std::optional<std::string_view> file_name(std::string_view path) {
  std::vector<std::string_view> components = path_components(path);
  if (components.empty()) return std::nullopt;
  std::string_view last = components.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::vector<std::string_view>> strip_path_prefix(std::string_view path, std::string_view root) {
  std::vector<std::string_view> p = path_components(path);
  std::vector<std::string_view> r = path_components(root);
  if (r.size() > p.size()) return std::nullopt;
  // Comparing components rather than characters keeps "/ab" from counting as beneath "/a". Equal
  // paths give an empty list, not none.
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return std::nullopt;
  return std::vector<std::string_view>(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
}

}  // namespace tolo
