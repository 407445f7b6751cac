#pragma once
// Strict JSON reader (RFC 8259). Invalid UTF-8, lone surrogates, control
// characters in strings and trailing content are refused; depth and size are
// bounded by the caller, who also chooses what a repeated member means.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace tolo::json {

enum class Duplicates : std::uint8_t {
  Refuse,    // a repeated member name fails the read ("duplicate field `k`")
  KeepLast,  // the last value wins, at the position of the first
  KeepAll,   // every member is kept, in order, for the caller to judge
};

struct ReadOptions {
  std::size_t max_bytes = std::size_t{64} << 20;
  std::size_t max_depth = 128;
  Duplicates duplicates = Duplicates::Refuse;
  // The two relaxations of JSON with comments, each on its own: "//" and
  // "/* */" comments wherever white space may stand, and one comma after the
  // last element of an array or the last member of an object.
  bool comments = false;
  bool trailing_commas = false;
  // Values in the document (every scalar, array and object, the root too).
  std::size_t max_values = SIZE_MAX;
};

// Which of the caller's bounds a read went past, when that is why it failed.
enum class Bound : std::uint8_t { none, bytes, depth, values };

// A reader fault: what was wrong and where (1-based line; column counts the
// bytes of that line up to and including the offending one).
struct ReadError {
  std::string message;
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 0;
  Bound bound = Bound::none;
  // "{message} at line {line} column {column}"
  std::string display() const;
};

std::expected<Value, ReadError> read(std::string_view text, const ReadOptions& options = {});

struct LineColumn {
  std::size_t line;
  std::size_t column;
};
// Line and column of the byte just before `offset` (`offset` bytes consumed).
LineColumn line_column(std::string_view text, std::size_t offset);
// A decoding fault located in the source text, worded like the reader's own.
ReadError located_error(std::string_view text, std::size_t offset, std::string message);

}  // namespace tolo::json
