#pragma once
// Compact JSON writing: no whitespace, members in insertion order. The string
// escapes are shared with the canonical writer.

#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace tolo::json {

// Appends a JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx
// (lower-case), everything else, non-ASCII included, as its own bytes.
void write_string(std::string_view text, std::string& out);

// Spelling of a number: integers in plain decimal, a read double by its
// source text, a built double by its shortest round-trip form.
void write_number(const Number& number, std::string& out);

void write_compact(const Value& value, std::string& out);
std::string to_compact(const Value& value);

// Indented form for files meant to be read by a person: two blanks per level,
// "key": value, and a final newline is left to the caller.
void write_pretty(const Value& value, std::string& out, int indent = 0);

}  // namespace tolo::json
