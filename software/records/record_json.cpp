/*
 * Turns the records of the software store into JSON text and back through constant member tables,
 * so that writing and reading share one description of each shape. The tables nest: a snapshot
 * holds two identities and a list of entries, and each entry holds a name and an optional stamp.
 * Stored text first passes parse_software_record, which gives one JSON value, and a table then
 * takes that value apart; writing goes the other way and ends in software_record_text.
 */
#include "software/records/record_json.hpp"

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace tolo {

namespace {

constexpr json::RecordMember<Identity> kIdentityMembers[] = {
    json::member<&Identity::device>("device", json::required),
    json::member<&Identity::inode>("inode", json::required),
};
// Skipping applies to the identity object alone; a snapshot that holds one still refuses unknown
// members of its own.
constexpr json::RecordTable kIdentity{kIdentityMembers,
                                      software_record_rules(json::Forms::object_or_array, json::Unknown::skip)};

using S = exposure::Stamp;
constexpr json::RecordMember<S> kStampMembers[] = {
    json::member<&S::device>("device", json::required), json::member<&S::inode>("inode", json::required),
    json::member<&S::length>("length", json::required), json::member<&S::mode>("mode", json::required),
    json::member<&S::link>("link", json::required),     json::member<&S::content>("content", json::required),
    // Only a directory found in a damaged exposure has it; older stamps
    // (the array form of six values included) read without it.
    json::member<&S::directory>("directory", json::omit_when_absent),
};
constexpr json::RecordTable kStamp{
    kStampMembers, software_record_rules(json::Forms::object_or_array, json::Unknown::refuse, 6)};

// A snapshot's entry is only ever the pair [name, stamp or null].
constexpr json::RecordMember<ExposureEntry> kEntryMembers[] = {
    json::member<&ExposureEntry::name>("name", json::required),
    json::member<&ExposureEntry::stamp, StampCodec>("stamp", json::required),
};
// With the array form alone, position carries the meaning: the name comes first and the stamp
// second, and swapping the two members would change both what reads and the bytes a snapshot is
// digested over.
constexpr json::RecordTable kEntry{kEntryMembers, software_record_rules(json::Forms::array)};

constexpr json::RecordMember<Snapshot> kSnapshotMembers[] = {
    json::member<&Snapshot::root_identity, IdentityObjectCodec>("root_identity", json::required),
    json::member<&Snapshot::bin_identity, IdentityObjectCodec>("bin_identity", json::required),
    json::member<&Snapshot::entries, json::ArrayOf<json::RecordCodec<kEntry>>>("entries", json::required),
};
constexpr json::RecordTable kSnapshot{kSnapshotMembers, software_record_rules()};

}  // namespace

// The byte limit is the input's own length, so size never refuses a text here; rows are bounded
// earlier, when read_software_record selects them.
Result<json::Value> parse_software_record(std::string_view bytes) {
  const json::ReadOptions options{.max_bytes = bytes.size(), .max_depth = 128, .duplicates = json::Duplicates::Refuse};
  auto value = json::read(bytes, options);
  if (!value) return std::unexpected(software_error_from_decode(value.error()));
  return std::move(*value);
}

std::string software_record_text(const json::Value& value) { return json::to_compact(value); }

json::Value IdentityObjectCodec::encode(const Identity& identity) { return json::encode_record(kIdentity, identity); }
json::Decoded<Identity> IdentityObjectCodec::decode(const json::Value& value) {
  return json::RecordCodec<kIdentity>::decode(value);
}

json::Value StampCodec::encode(const exposure::Stamp& stamp) { return json::encode_record(kStamp, stamp); }
json::Decoded<exposure::Stamp> StampCodec::decode(const json::Value& value) {
  return json::RecordCodec<kStamp>::decode(value);
}

json::Value SnapshotCodec::encode(const Snapshot& snapshot) { return json::encode_record(kSnapshot, snapshot); }
json::Decoded<Snapshot> SnapshotCodec::decode(const json::Value& value) {
  return json::RecordCodec<kSnapshot>::decode(value);
}

}  // namespace tolo
