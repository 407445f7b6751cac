/*
 * Shapes text for the maintenance reports. Paths and descriptions pass through lossy_utf8 first,
 * digests are cut by bytes, and print_line alone writes, handing over line and newline in one
 * call.
 */
#include "harness-runtime/src/maintenance/report_text.hpp"

#include "platform/output.hpp"
#include "platform/unicode.hpp"

namespace tolo {

namespace {

constexpr std::size_t kDigestShownBytes = 19;
constexpr std::size_t kDescriptionWidth = 72;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void print_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_stdout(text);
}

std::string abbreviate_digest(std::string_view text) {
  // The size test comes first, so the index stays in range.
  if (text.size() <= kDigestShownBytes || is_continuation_byte(text[kDigestShownBytes])) return std::string(text);
  return std::string(text.substr(0, kDigestShownBytes));
}

std::string path_text(std::string_view path) { return lossy_utf8(path); }

std::vector<std::string> wrap_description_lines(std::string_view raw) {
  const std::string text = lossy_utf8(raw);
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_chars = 0;
  std::string word;
  std::size_t word_chars = 0;
  // With 66 characters on the line, a word of 5 fits (66 + 1 + 5 = 72); one of 6 starts the next
  // line.
  auto place_word = [&] {
    if (word.empty()) return;
    if (line.empty()) {
      line = std::move(word);
      line_chars = word_chars;
    } else if (line_chars + 1 + word_chars > kDescriptionWidth) {
      lines.push_back(std::move(line));
      line = std::move(word);
      line_chars = word_chars;
    } else {
      line += ' ';
      line += word;
      line_chars += 1 + word_chars;
    }
    // A moved-from string has unspecified content, and the empty test above relies on this clear.
    word.clear();
    word_chars = 0;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t cp = next_code_point(text, pos);
    if (is_white_space(cp)) {
      place_word();
    } else {
      word.append(text, at, pos - at);
      ++word_chars;
    }
  }
  // The last word may have no white space after it to place it.
  place_word();
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace tolo
