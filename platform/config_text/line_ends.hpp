#pragma once
// Line ends of edited configuration text: text put into a file takes the
// file's own line ends, so that an edit never leaves a file with two kinds.

#include <optional>
#include <string>
#include <string_view>

namespace tolo::config_text {

// "\r\n" or "\n", as the first line of `text` ends; none without a line end.
std::optional<std::string_view> first_line_end(std::string_view text);

// `text` with every "\n" and "\r\n" spelled `line_end`.
std::string with_line_ends(std::string_view text, std::string_view line_end);

}  // namespace tolo::config_text
