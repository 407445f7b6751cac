#pragma once
// Digest texts ("sha256:" and 64 lower-case hex digits), canonical JSON and
// domain-separated digests. All pure.

#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/sha256.hpp"
#include "platform/errors.hpp"

namespace tolo {

// Always "sha256:" followed by 64 lower-case hexadecimal digits.
using DigestText = std::string;

// The domains under which records are digested; the same value under two
// domains gives unrelated digests.
namespace domains {
inline constexpr std::string_view projection = "qarn:provider-projection:v3";
inline constexpr std::string_view plan = "qarn:provider-plan:v3";
inline constexpr std::string_view bundle = "qarn:bundle:v1";
inline constexpr std::string_view software_receipt = "olvent-software-receipt/1";
inline constexpr std::string_view native_snapshot = "olvent.native-snapshot.v1";
}  // namespace domains

std::string hex_lower(std::string_view bytes);
DigestText digest_text(const Sha256Digest& digest);
DigestText sha256_prefixed_hex(std::string_view bytes);
bool is_sha256_digest(std::string_view text);

// Canonical JSON: no whitespace, members sorted by UTF-16 code units,
// integers only. A float anywhere fails with integrity_mismatch.
Result<void> write_canonical_json(const json::Value& value, std::string& out);
Result<std::string> canonical_json(const json::Value& value);
void write_canonical_json_string(std::string_view text, std::string& out);
bool canonical_key_order(std::string_view a, std::string_view b);

// Two JSON values are equal when their canonical spellings are: objects
// member by member whatever the order, numbers by value. A value canonical
// JSON cannot spell (a floating-point number) equals nothing, so the integer
// 3 and the number 3.0 differ.
bool canonically_equal(const json::Value& a, const json::Value& b);

// SHA-256 of the domain, one zero byte and the canonical JSON of the value.
Result<DigestText> domain_digest(std::string_view domain, const json::Value& value);

}  // namespace tolo
