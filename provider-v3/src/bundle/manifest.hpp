#pragma once
// The two records of a bundle that are parsed: the manifest ("bundle.json")
// and the setup passport ("setup-passport.json"). The readers check JSON shape
// and types only; what the values must be is decided by the checks that use
// them. Every record is read as an object (members in any order, members it
// does not define skipped, a repeated member refused) or as an array of its
// members' values in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/errors.hpp"

namespace tolo {
namespace bundle {

// The projection profile a bundle was compiled for.
struct ProjectionProfileBinding {
  std::string profile_id;
  std::string profile_digest;
  std::string target_scope;
};

// The compiled artifact of one adapted component.
struct ProjectionArtifactBinding {
  std::string digest;
  std::uint64_t size_bytes = 0;
};

// One adapted component: its identity, its artifact, the kinds it is
// projected as, and the bundle paths it owns (sorted, unique).
struct ComponentAdaptationBinding {
  std::string stable_id;
  std::string version;
  std::string passport_digest;
  std::string adaptation_id;
  ProjectionArtifactBinding projection_artifact;
  std::string provider_component_kind;
  std::string projection_kind;
  std::vector<std::string> member_paths;
};

// One line of the builder's conversion summary.
struct ConversionEntry {
  std::string stable_id;
  std::string component_type;
  std::string native_surface;
};

struct ConversionReport {
  bool complete = false;
  std::vector<ConversionEntry> entries;
};

// What a declared path is. Any kind name outside the four is kept as
// unrecognised, for the declared-file check to refuse.
enum class BundleFileKind : std::uint8_t { file, symlink, hardlink, special, unrecognised };

// A structured-configuration contribution: the declared file adds the key
// `ownership_key` to a shared file parsed with `parser_id`, as planned against
// the file whose digest is `host_digest` (null: the file did not exist).
struct Contribution {
  std::string parser_id;
  std::string ownership_key;
  json::Value host_digest;
};

// One declared payload file; its archive member is "files/" + path.
struct BundleFile {
  std::string path;
  std::string digest;
  std::uint64_t byte_length = 0;
  std::uint32_t mode = 0;
  std::string owner;
  BundleFileKind kind = BundleFileKind::file;
  std::optional<Contribution> contribution;
};

// The bundle's own limits; none declared means only the system caps apply.
struct Limits {
  std::optional<std::uint64_t> max_files;
  std::optional<std::uint64_t> max_file_bytes;
  std::optional<std::uint64_t> max_bundle_bytes;
  bool operator==(const Limits&) const = default;
};

// The manifest, "bundle.json".
struct Manifest {
  std::uint32_t schema_version = 0;
  std::string bundle_format;
  std::uint32_t protocol_version = 0;
  std::string harness_id;
  std::optional<std::string> target_scope;  // absent or null: none ("global")
  std::optional<ProjectionProfileBinding> projection_profile;
  std::vector<ComponentAdaptationBinding> component_adaptations;
  std::string builder_version;
  std::string bundle_digest;
  std::string input_digest;
  ConversionReport conversion_report;
  std::vector<std::string> managed_paths;
  std::vector<BundleFile> files;
  Limits limits;
};

}  // namespace bundle

// The setup identity a bundle's passport names; both empty when the passport
// cannot be read.
struct SetupPassport {
  std::string stable_id;
  std::string version;
};

// Parses "bundle.json"; any fault is unsupported_bundle_format
// "bundle.json does not parse: {reader's error at line L column C}".
ProtocolResult<bundle::Manifest> parse_bundle_manifest(std::string_view text);

// The same, keeping the value read as well, for checks made on it later
// without reading the text again.
struct ReadManifest {
  bundle::Manifest manifest;
  json::Value value;
};
ProtocolResult<ReadManifest> read_bundle_manifest(std::string_view text);

// Parses "setup-passport.json"; a passport that does not parse gives nothing,
// never an error.
std::optional<SetupPassport> parse_setup_passport(std::string_view text);

// A kind written as its name; any other string is an unrecognised kind.
bundle::BundleFileKind parse_bundle_file_kind(std::string_view name);

// The two records written as a bundle builder writes them: members in
// declaration order, the manifest's scope and limits and a file's
// contribution left out when absent. The program only reads bundles; each
// writer is the other half of its reader's table, for whatever makes one.
json::Value bundle_manifest_to_json(const bundle::Manifest& manifest);
json::Value setup_passport_to_json(const SetupPassport& passport);

}  // namespace tolo
