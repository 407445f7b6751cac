#pragma once
// What every maintenance report shares: lines written one at a time as a
// procedure goes, the short form of digests, path texts, the word wrap of
// setup descriptions.

#include <string>
#include <string_view>
#include <vector>

namespace tolo {

// Writes `line` and a newline on standard output at once, so a procedure
// that fails part way leaves the lines it already printed.
void print_line(std::string_view line);

// The digest shown in a report: its first 19 bytes ("sha256:" and twelve
// hexadecimal digits), or the whole text when it is no longer than that or
// when cutting there would split a character.
std::string abbreviate_digest(std::string_view text);

// A path as a person reads it: its bytes as UTF-8, each invalid sequence
// replaced by U+FFFD.
std::string path_text(std::string_view path);

// The words of `text` (split at runs of Unicode white space) filled into
// lines of at most 72 characters, counted as Unicode scalar values; a longer
// word stands alone, unbroken. No words, no lines.
std::vector<std::string> wrap_description_lines(std::string_view text);

}  // namespace tolo
