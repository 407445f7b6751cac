#pragma once
// UTF-8 helpers and the Unicode properties the program needs (from ICU).
// Every ICU call of the program is in unicode.cpp: each reads only the
// property and case tables compiled into ICU's common library, never ICU's
// data package, which the program therefore does not carry (see there).

#include <cstddef>
#include <string>
#include <string_view>

namespace tolo {

// Length of the well-formed UTF-8 sequence at the start of `s` (no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s);
bool is_valid_utf8(std::string_view s);
// The byte offset of the first sequence that is not UTF-8; `s.size()` when
// there is none.
std::size_t first_invalid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
// Decodes the code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view s, std::size_t& pos);
// Invalid sequences replaced by U+FFFD, for showing bytes that are not text.
std::string lossy_utf8(std::string_view bytes);

// Whether `cp` has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// The quoted form of an outside value in a message: double quotes around it,
// with \" \\ \t \r \n \0 escapes, and \u{hex} for every other control or
// non-printable character and every grapheme-extending mark.
std::string quoted(std::string_view text);

bool is_grapheme_extend(char32_t cp);
bool is_printable(char32_t cp);

// The Unicode default (locale-independent, full) lower-case form of valid
// UTF-8 text, final-sigma rule included: how two names that differ only in
// letter case are found to be the same.
std::string to_lower_default(std::string_view text);

}  // namespace tolo
