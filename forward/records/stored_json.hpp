#pragma once
// Reading the texts the forward engine stored itself (operation and change
// rows, its journal): bounded in size and depth, one JSON value with nothing
// but blanks around it. Every failure is the engine's catch-all error
// without a source: the reader's own message is dropped, since the caller
// knows only that a stored record changed.

#include <cstddef>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"

namespace tolo::forward {

// Nesting that a stored text may reach: 127 levels, a budget of 128 that may
// not run out.
inline constexpr std::size_t kStoredDepth = 127;

// `text` parsed when it is at most `max_bytes` long (checked before any
// parsing). `duplicates` says what a repeated member means.
Result<json::Value> parse_stored_json(std::string_view text, std::size_t max_bytes, json::Duplicates duplicates);

}  // namespace tolo::forward
