/*
 * Converts a manifest to JSON text and back through one shared member table, so a change to that
 * table alters both directions at once. Neither direction calls the separator helper, so
 * `executable` is encoded just as the caller set it.
 */
#include "software/exposure/exposure_manifest.hpp"

#include <algorithm>

#include "platform/json/record_table.hpp"
#include "platform/json/writer.hpp"
#include "software/exposure/exposure_members.hpp"

namespace tolo::exposure {

namespace {

// The order here matters: it is the order in which members are written and in which the array form
// is read, so moving a row changes both.
constexpr json::RecordMember<Manifest> kManifestMembers[] = {
    json::member<&Manifest::schema_version>("schema_version", json::required),
    json::member<&Manifest::version>("version", json::required),
    json::member<&Manifest::executable>("executable", json::required),
    json::member<&Manifest::executable_sha256>("executable_sha256", json::required),
};
constexpr json::RecordTable kManifest{kManifestMembers, json::Lenient{"Manifest"}};

}  // namespace

std::string write_exposure_manifest_json(const Manifest& manifest) {
  return json::to_compact(json::encode_record(kManifest, manifest));
}

std::expected<Manifest, json::ReadError> deserialize_exposure_manifest(std::string_view bytes) {
  // Repeated members are kept for the decoder, which refuses a repeated
  // field; the whole text is within the manifest's own bound.
  const json::ReadOptions options{
      .max_bytes = kExposureManifestLimit, .max_depth = 128, .duplicates = json::Duplicates::KeepAll};
  return json::decode_text(bytes, options,
                           [](const json::Value& value) { return json::decode_record(kManifest, value); });
}

// Works on a copy of the same length, so `1.2\bin\tool` gives `1.2/bin/tool`; doubled separators
// stay doubled and empty text stays empty.
std::string forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace tolo::exposure
