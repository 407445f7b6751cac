/*
 * Turns admissions and change metadata into the JSON texts stored in rows, and back. Member tables
 * fix each record's shape, and the encoders and decoders share them, so a change to a table
 * changes what is written and what is accepted at once. Texts are bounded in size on the way out
 * and on the way in. Observations are delegated to ObservationCodec, so they have the same form
 * here as in an operation's context.
 */
#include "forward/records/change_records.hpp"

#include "forward/records/context_records.hpp"
#include "forward/records/stored_json.hpp"

namespace tolo::forward {

namespace {

using Adm = Admission;
// `target_scope` alone is not required: a text without it still decodes, with the scope none. In
// the array form a value's place is its meaning, so the order of this table is part of the stored
// format.
constexpr json::RecordMember<Adm> kAdmissionMembers[] = {
    json::member<&Adm::operation_id>("operation_id", json::required),
    json::member<&Adm::plan_digest>("plan_digest", json::required),
    json::member<&Adm::operation>("operation", json::required),
    json::member<&Adm::target_precondition_digest>("target_precondition_digest", json::required),
    json::member<&Adm::target_scope>("target_scope"),
};
constexpr json::RecordTable kAdmission{kAdmissionMembers, forward_record_rules()};

// The after-image is only ever the triple [digest, length, mode].
constexpr json::RecordMember<AfterImage> kAfterMembers[] = {
    json::member<&AfterImage::digest>("digest", json::required),
    json::member<&AfterImage::length>("length", json::required),
    json::member<&AfterImage::mode>("mode", json::required),
};
// With the array form alone, a five-byte file of mode 0644 is stored as [digest, 5, 420], the mode
// being written in decimal.
constexpr json::RecordTable kAfter{kAfterMembers, forward_record_rules(json::Forms::array)};

// `after` is optional because its absence carries meaning: the change removes the entry.
constexpr json::RecordMember<Metadata> kMetadataMembers[] = {
    json::member<&Metadata::path>("path", json::required),
    json::member<&Metadata::before, ObservationCodec>("before", json::required),
    json::member<&Metadata::after, json::RecordCodec<kAfter>>("after"),
};
constexpr json::RecordTable kMetadata{kMetadataMembers, forward_record_rules()};

// The stored texts of a row keep every member, so that a member given twice
// is seen and refused.
Result<json::Value> parse_row_text(std::string_view text) {
  // The limit applies to the whole text of the row, before any member is looked at.
  return parse_stored_json(text, target_file_limits::max_record_bytes, json::Duplicates::KeepAll);
}

}  // namespace

Result<std::string> admission_to_json(const Admission& admission) {
  return encode_bounded_json(json::encode_record(kAdmission, admission));
}

Result<Admission> admission_from_json(std::string_view text) {
  return json::decode_record(kAdmission, TOLO_TRY(parse_row_text(text)));
}

Result<std::string> encode_change_metadata(std::string_view path, const Observation& before,
                                           const DesiredFile* image) {
  // The observed content is not part of the record: it is left behind.
  Metadata metadata{std::string(path), Observation{before.parents, before.file, {}}, std::nullopt};
  // The null pointer, not empty content, marks a removal: an image with no bytes still gets an
  // after-image, with length 0 and the digest of empty content.
  if (image)
    metadata.after = AfterImage{sha256_prefixed_hex(image->content()),
                                static_cast<std::uint64_t>(image->content().size()), image->mode()};
  return encode_bounded_json(change_metadata_to_json(metadata));
}

// Gives the bare value without the size bound, which encode_change_metadata applies when it makes
// the row text.
json::Value change_metadata_to_json(const Metadata& metadata) { return json::encode_record(kMetadata, metadata); }

Result<Metadata> decode_change_metadata(std::string_view text) {
  return json::decode_record(kMetadata, TOLO_TRY(parse_row_text(text)));
}

}  // namespace tolo::forward
