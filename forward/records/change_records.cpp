#include "forward/records/change_records.hpp"

#include "forward/records/context_records.hpp"
#include "forward/records/stored_json.hpp"
#include "forward/records/strict_record.hpp"

namespace tolo::forward {

namespace {

std::unexpected<ProviderError> undecodable() { return std::unexpected(forward_configuration_changed_error()); }

constexpr RecordField kAdmissionFields[] = {{"operation_id", true},
                                            {"plan_digest", true},
                                            {"operation", true},
                                            {"target_precondition_digest", true},
                                            {"target_scope"}};
constexpr RecordField kMetadataFields[] = {{"path", true}, {"before", true}, {"after"}};

// The stored texts of a row keep every member, so that a member given twice
// is seen and refused.
Result<json::Value> parse_row_text(std::string_view text) {
  return parse_stored_json(text, target_file_limits::max_record_bytes, json::Duplicates::KeepAll);
}

bool read_after(const json::Value& value, std::optional<AfterImage>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_array() || value.as_array().size() != 3) return false;
  AfterImage after;
  const json::Array& items = value.as_array();
  if (!read_text(items[0], after.digest) || !read_u64(items[1], after.length) || !read_u32(items[2], after.mode))
    return false;
  out = std::move(after);
  return true;
}

}  // namespace

Result<std::string> admission_to_json(const Admission& a) {
  json::Object o;
  o.push("operation_id", a.operation_id);
  o.push("plan_digest", a.plan_digest);
  o.push("operation", a.operation);
  o.push("target_precondition_digest", a.target_precondition_digest);
  o.push("target_scope", json::text_or_null(a.target_scope));
  return encode_bounded_json(o);
}

Result<Admission> admission_from_json(std::string_view text) {
  const json::Value value = TOLO_TRY(parse_row_text(text));
  Admission a;
  const bool ok = decode_strict_record(value, kAdmissionFields, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return read_text(v, a.operation_id);
      case 1: return read_text(v, a.plan_digest);
      case 2: return read_text(v, a.operation);
      case 3: return read_text(v, a.target_precondition_digest);
      default: return read_optional_text(v, a.target_scope);
    }
  });
  if (!ok) return undecodable();
  return a;
}

Result<std::string> encode_change_metadata(std::string_view path, const Observation& before,
                                           const DesiredFile* image) {
  json::Object o;
  o.push("path", path);
  o.push("before", observation_to_json(before));
  if (image)
    o.push("after", json::Array{json::Value(sha256_prefixed_hex(image->content())),
                                json::Value(static_cast<std::uint64_t>(image->content().size())),
                                json::Value(image->mode())});
  else
    o.push("after", nullptr);
  return encode_bounded_json(o);
}

Result<Metadata> decode_change_metadata(std::string_view text) {
  const json::Value value = TOLO_TRY(parse_row_text(text));
  Metadata m;
  const bool ok = decode_strict_record(value, kMetadataFields, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return read_text(v, m.path);
      case 1: {
        auto before = observation_from_json(v);
        if (!before) return false;
        m.before = std::move(*before);
        return true;
      }
      default: return read_after(v, m.after);
    }
  });
  if (!ok) return undecodable();
  return m;
}

}  // namespace tolo::forward
