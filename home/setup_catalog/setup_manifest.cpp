/*
 * Converts a setup's manifest between JSON text and SetupManifest. Two constexpr tables tie JSON
 * names to struct members, and both the parse and the encode go through the outer one, so a row
 * changed there changes both directions at once.
 */
#include "home/setup_catalog/setup_manifest.hpp"

#include "platform/json/record_table.hpp"

namespace tolo {
namespace {

// A manifest is a few kilobytes; this leaves room without reading anything
// unbounded.
constexpr json::ReadOptions kManifestReadOptions{.max_bytes = std::size_t{1} << 20, .max_depth = 16};

using CC = CatalogComponentRef;
constexpr json::RecordMember<CC> kComponentMembers[] = {
    json::member<&CC::stable_id>("stable_id", json::required),
    json::member<&CC::version>("version", json::required),
    json::member<&CC::passport_digest>("passport_digest", json::required),
    json::member<&CC::adaptation_id>("adaptation_id", json::required),
};
constexpr json::RecordTable kComponent{kComponentMembers, json::Lenient{"CatalogComponentRef"}};

using SM = SetupManifest;
// Row order is the order in which the members are written out. A row without json::required may be
// missing from the text, and the struct's own default then stands. The elements of component_refs
// go through kComponent, which therefore has to be declared first.
constexpr json::RecordMember<SM> kManifestMembers[] = {
    json::member<&SM::schema_version>("schema_version", json::required),
    json::member<&SM::id>("id", json::required),
    json::member<&SM::description>("description", json::required),
    json::member<&SM::sources>("sources"),
    json::member<&SM::setup_stable_id>("setup_stable_id"),
    json::member<&SM::setup_version>("setup_version"),
    json::member<&SM::setup_passport_digest>("setup_passport_digest"),
    json::member<&SM::component_refs, json::ArrayOf<json::RecordCodec<kComponent>>>("component_refs"),
};
constexpr json::RecordTable kManifest{kManifestMembers, json::Lenient{"SetupManifest"}};

}  // namespace

// The size and depth limits belong to reading the text; the table then sees an already built
// value. Faults from either step reach the caller as the same ReadError.
std::expected<SetupManifest, json::ReadError> parse_setup_manifest(std::string_view text) {
  return json::decode_text(text, kManifestReadOptions,
                           [](const json::Value& value) { return json::decode_record(kManifest, value); });
}

// Has no way to report a fault, so the caller must fill the manifest first.
json::Value setup_manifest_to_json(const SetupManifest& manifest) { return json::encode_record(kManifest, manifest); }

}  // namespace tolo
