#pragma once
// The texts of the forward store's rows: the Admission (what an operation
// was admitted as, compared with every later request for it) and the
// Metadata of one recorded change (its path, what stood there at admission
// and the image it must end with). Written as compact JSON, at most 8 MiB;
// read strictly. Every failure is the forward catch-all error without a
// source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/file_observation.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo::forward {

struct Admission {
  std::string operation_id;
  std::string plan_digest;
  std::string operation;
  std::string target_precondition_digest;
  std::optional<std::string> target_scope;
  bool operator==(const Admission&) const = default;
};

// {"operation_id","plan_digest","operation","target_precondition_digest",
// "target_scope"}, the scope null when absent.
Result<std::string> admission_to_json(const Admission& admission);
// Object or array form; a member given twice or one not of the five fails.
Result<Admission> admission_from_json(std::string_view text);

// The after-image as the metadata records it: the digest and length of the
// desired content and the mode to give it.
struct AfterImage {
  DigestText digest;
  std::uint64_t length = 0;
  std::uint32_t mode = 0;
  bool operator==(const AfterImage&) const = default;
};

struct Metadata {
  std::string path;
  Observation before;
  std::optional<AfterImage> after;  // none: the change removes the entry
};

// {"path","before","after"}; `after` is [digest, length, mode] computed from
// `image`, or null for a removal.
Result<std::string> encode_change_metadata(std::string_view path, const Observation& before,
                                           const DesiredFile* image);
// The metadata's JSON value, the after-image as the triple above.
json::Value change_metadata_to_json(const Metadata& metadata);
// A repeated member fails, except a repeated key of the parents map, which
// keeps its last value.
Result<Metadata> decode_change_metadata(std::string_view text);

}  // namespace tolo::forward
