/*
 * Finds and rewrites line ends by searching for "\n" and looking one byte back for "\r", so a lone
 * "\r" stays content.
 */
#include "platform/config_text/line_ends.hpp"

namespace tolo::config_text {

std::optional<std::string_view> first_line_end(std::string_view text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  return nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::string with_line_ends(std::string_view text, std::string_view line_end) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    // An empty line has no byte to look back at; "a\r\nb" gives stop 1, then start 3.
    const std::size_t stop = nl > start && text[nl - 1] == '\r' ? nl - 1 : nl;
    out.append(text.substr(start, stop - start)).append(line_end);
    start = nl + 1;
  }
  // An unterminated last line gains no line end.
  out.append(text.substr(start));
  return out;
}

}  // namespace tolo::config_text
