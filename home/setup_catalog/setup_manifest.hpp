#pragma once
// The manifest of a catalog setup ("setup.json"): what the setup is called,
// what it says about itself and the components it is made of. The texts are
// carried as they are; no identifier format is checked and no passport is
// verified here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.hpp"

namespace tolo {

// The setup schema this build reads and writes.
inline constexpr std::uint32_t kSetupSchemaVersion = 1;

// One component a setup is made of, all four members required.
struct CatalogComponentRef {
  std::string stable_id;        // "component_" and a ULID in the compiled-in catalog
  std::string version;
  std::string passport_digest;  // a DigestText
  std::string adaptation_id;    // "adaptation_" and 64 lower-case hex digits
};

struct SetupManifest {
  std::uint32_t schema_version = 0;
  std::string id;  // must equal the name of the setup's directory
  std::string description;
  std::vector<std::string> sources;  // documentation pages the setup follows
  std::optional<std::string> setup_stable_id;
  std::optional<std::string> setup_version;
  std::optional<std::string> setup_passport_digest;
  std::vector<CatalogComponentRef> component_refs;
};

// Reads the manifest from its JSON text. Members other than the eight are
// ignored; a member given twice, a missing required member or a member of
// the wrong type is a fault, located in the text ("... at line L column C").
// The schema version is read, not judged: the caller decides what it accepts.
std::expected<SetupManifest, json::ReadError> parse_setup_manifest(std::string_view text);

// The manifest as the catalog's files hold it: the eight members in the
// order above, the three setup texts null when absent.
json::Value setup_manifest_to_json(const SetupManifest& manifest);

}  // namespace tolo
