#pragma once
// Structured contributions to shared configuration files: the provider owns
// one top-level key of a JSON, JSONC or TOML file (a table or an object),
// and every other byte of the file stays the user's. These functions compute
// the file's new text: withdraw the keys owned before, put the contributed
// item under its key, print the rest as it was. They read and write nothing.
//
// Every refusal is the same stale refusal: the file or the contribution is
// not what the plan was made against. Where a person can act on it, the
// refusal goes on after its text with the path, what is wrong there and
// what to do: a current file that is not UTF-8 or does not parse (with the
// line and column where it stops), or already past a bound of a read (the
// user grew it); a contribution document that gives its key no object or
// table; a claim that does not fit the path or its bytes. A result that
// reading it again would refuse for its size, its value count or its depth
// is refused naming the path and the limit, since nothing but the
// contribution's size is at fault.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo {

namespace structured_limits {
inline constexpr std::size_t max_document_bytes = 4'194'304;  // current file, contribution, result
inline constexpr std::size_t max_json_depth = 128;            // levels below the root value
inline constexpr std::size_t max_json_values = 20'000;
inline constexpr std::size_t max_owned_keys = 2000;
inline constexpr std::size_t max_key_bytes = 255;
inline constexpr std::size_t max_toml_depth = 128;  // nested arrays and inline tables
}  // namespace structured_limits

// stale "forward configuration requires the original bound plan and
// unchanged owned state".
ProtocolError forward_plan_mismatch_error();
// The same, as the failure a result returns.
inline std::unexpected<ProtocolError> plan_mismatch() { return std::unexpected(forward_plan_mismatch_error()); }
// The same, then "; " and `cause`: what was found, where, and the way past it.
ProtocolError forward_plan_mismatch_error(std::string_view cause);
// The same for a plan whose bound `member` is not this apply's, naming it:
// "the plan's {member} differs from this apply's", or "the plan has no
// {member}" when it is `absent`.
ProtocolError bound_member_mismatch(std::string_view member, bool absent);
// The same for a file of the user's that does not parse, `cause` saying
// why, with the way out "once the file is mended, {then}".
std::unexpected<ProtocolError> file_to_mend(std::string_view cause, std::string_view then);

// 1 to 255 bytes, nothing below U+0020 and nothing from U+007F to U+009F.
ProtocolResult<void> valid_ownership_key(std::string_view key);

// The bytes as text: at most 4 MiB of UTF-8.
ProtocolResult<std::string_view> valid_contribution_text(std::string_view bytes);

// The value tree of a JSON document whose root is an object: comments and
// trailing commas only when the path's extension is exactly "jsonc"; at most
// 128 levels below the root and 20000 values; no name twice in an object.
// Numbers keep their source text and every value its offsets in `text`.
ProtocolResult<json::Value> parse_json_document(std::string_view text, std::string_view relative_path);

// The value of the first member named `name`, or none.
const json::Value* take_json_property(const json::Object& object, std::string_view name);

// A contribution document and the key whose item it contributes.
struct ContributionDocument {
  std::string_view bytes;
  std::string_view ownership_key;
};

// The new text of the file at `relative_path` (TOML for "toml", JSON for
// "json" and "jsonc"): `current` (none: the file does not exist) with each
// of `owned_keys` withdrawn and, with a contribution, the document's item
// under its key put in: in place when the file still has that key, else as
// a new last key. Without a contribution only the keys are withdrawn. The
// result is held to the bounds every read of the file holds it to, so that
// what is written can always be read again to be withdrawn; a current file
// beyond them gives "forward configuration requires the original bound
// plan and unchanged owned state; {path} {is N bytes, more than the 4194304
// bytes | holds more than 20000 JSON values, more than | nests a value more
// than 128 levels below its root, deeper than} this provider reads in a file
// it shares, so {the keys it owns there cannot be withdrawn | it cannot be
// edited}; no effect was made; once the file is back within that limit,
// plan and apply the change again". A current file that is not UTF-8 or
// does not read as an object (a table) gives the stale text, then "; {path}
// {is not UTF-8: ... at byte N | does not parse as {JSON | JSON with
// comments | TOML}: {what} at line L column C | does not hold a JSON
// object}, so {the contribution cannot be merged into it | the keys this
// provider owns there cannot be withdrawn}; no effect was made; once the
// file is mended, {plan again with a bundle whose contribution to {path} is
// planned against its mended bytes | run the same plan-operation again}"; a
// document that gives its key no object (table): the stale text, then ";
// the bundle's {path} {what is wrong with it}; no effect was made; plan
// again with a bundle whose {path} gives {key} {a JSON object | a table}".
ProtocolResult<std::string> merge_contribution(std::string_view relative_path, std::optional<std::string_view> current,
                                               std::optional<ContributionDocument> contribution,
                                               const std::vector<std::string>& owned_keys);

// A file's bytes and permission bits.
struct FileImage {
  std::string_view bytes;
  std::uint32_t mode = 0;
};

// What a bundle says of a contribution: the parser it was made for, the key
// it owns, and the digest text of the file it was planned against (null
// when the file did not exist).
struct ContributionClaim {
  std::string_view parser_id;
  std::string_view ownership_key;
  const json::Value& host_digest;
};

// The desired image of a contribution host. `owned_keys` are the keys the
// written-fields record holds for the path (none: not recorded); `recorded`
// says the path is among the provider state's written paths. The claim must
// fit the path's parser and the current bytes; a recorded path needs owned
// keys (one owned whole cannot take a contribution); the declared document
// must be present. Each refusal of the claim names the path, what does not
// fit and the bundle that would. The mode is the declared one, narrowed by the current
// file's. A result above 32 MiB or with a mode outside 0o400..0o777 gives the
// forward engine's catch-all error (recovery_required).
ProtocolResult<DesiredFile> forward_contribution_file(std::string_view relative_path, std::optional<FileImage> current,
                                                      std::optional<FileImage> declared,
                                                      const ContributionClaim& claim,
                                                      const std::optional<std::vector<std::string>>& owned_keys,
                                                      bool recorded);

}  // namespace tolo
