#pragma once
// The stamp the earlier program of this setup family left at a target's
// root: which product and build wrote it, which setup it applied, for which
// path, and the content digest of every file it wrote. adopt reads it to
// take the target over.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"

namespace tolo {

// The only stamp schema this build reads.
inline constexpr std::uint32_t kPredecessorSchemaVersion = 1;

// How decoding messages name the record.
inline constexpr std::string_view kPredecessorExpecting = "struct Predecessor";

struct Predecessor {
  std::uint32_t schema_version = 0;
  std::string product_name;
  std::string build_version;
  std::string setup_id;
  std::string canonical_target;
  // Relative path to the bare lower-case hex SHA-256 of its content, in
  // byte order of the paths; a path given twice keeps its last value.
  std::map<std::string, std::string> managed_files;
};

// Decodes the stamp from its text: an object with the six members in any
// order (others skipped), or an array of the six values in declaration
// order. A member given twice, a missing member (the first in declaration
// order), a value of the wrong type and text after the document are
// faults, located as "... at line L column C".
std::expected<Predecessor, json::ReadError> parse_predecessor(std::string_view text);

// The stamp as an object of the six members in the order above. This
// program only reads stamps; the writer is the other half of the reader's
// table, for whatever makes one.
json::Value predecessor_to_json(const Predecessor& stamp);

}  // namespace tolo
