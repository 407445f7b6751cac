#include "harness-runtime/src/maintenance/recorded_setup_road.hpp"

#include <fmt/format.h>

#include "home/setup_catalog/catalog_loader.hpp"
#include "home/setup_catalog/catalog_locator.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/info/build_digest.hpp"

namespace tolo {

namespace {

// Whether a forward install left keys it contributed to files of the
// user's: the forward road wrote the state (it names no backup) and the
// written-fields record names keys. A record that cannot be read says no.
bool forward_contributions_stand(const HarnessDescriptor& descriptor, std::string_view root,
                                 const ProviderState& state) {
  if (state.backup_ref) return false;
  const auto record = read_written_fields(descriptor, root);
  if (!record) return false;
  for (const auto& [path, owned] : *record)
    if (!owned.keys.empty()) return true;
  return false;
}

}  // namespace

ProtocolResult<RecordedSetupRoad> recorded_setup_road(const HarnessDescriptor& descriptor, std::string_view root,
                                                      const ProviderState& state) {
  const std::string target = lossy_utf8(root);
  // A setup applied from a bundle records the bundle's digest; whatever its
  // stable id, the catalog holds another setup or none by that name.
  if (state.bundle_digest) {
    // The plan and its apply need only agree on the release digest; the one
    // the maintenance commands give their own plans serves.
    const DigestText release = TOLO_TRY(compute_provider_build_digest(descriptor));
    const auto known = [](const std::optional<std::string>& value, std::string_view placeholder) {
      return value ? *value : std::string(placeholder);
    };
    const std::string bundle = fmt::format(
        "--bundle <bundle-file> --bundle-format {} --bundle-digest {} --artifact-digest {} --bundle-size "
        "<bundle-size>",
        known(state.bundle_format, "<bundle-format>"), *state.bundle_digest,
        known(state.artifact_digest, "<artifact-digest>"));
    const bool unnamed = !state.bundle_format || !state.artifact_digest;
    // A forward install's contributions were planned against the files as it
    // found them, which they have changed since: no replace of its bundle
    // takes them, on either road. The remove gives those files back as it
    // found them, and the forward install of the bundle then applies again.
    const bool contributed = forward_contributions_stand(descriptor, root, state);
    return RecordedSetupRoad{
        contributed ? RecordedSetupRoad::Kind::removed_then_bundle : RecordedSetupRoad::Kind::bundle,
        fmt::format("plan-operation --target {0} --json --operation {4} {1} --provider-release-digest {2} "
                    "--operation-id <operation-id> --expires-at <expires-at>, then apply-operation --target {0} "
                    "--json --plan <plan-file> --plan-digest <plan-digest> --provider-release-digest {2} {1}; the "
                    "placeholders are the caller's: <bundle-file> the bundle of that digest{3} and <bundle-size> its "
                    "size in bytes, <operation-id> a new operation identifier, <expires-at> a time to come such as "
                    "2030-01-01T00:00:00.000Z, <plan-file> a file holding the \"plan\" member of plan-operation's "
                    "answer and <plan-digest> that answer's \"plan_digest\"",
                    target, bundle, release,
                    unnamed ? " (and, where they stand as placeholders, its format and artifact digest)" : "",
                    contributed ? "install --recovery-mode forward" : "replace")};
  }
  if (!state.setup_stable_id) return RecordedSetupRoad{RecordedSetupRoad::Kind::none, {}};
  // reinstall takes the id from the catalog. A catalog that cannot be read
  // leaves it named: its refusal says why and what to do.
  const auto catalog = locate_setup_catalog(descriptor);
  if (!catalog) return RecordedSetupRoad{RecordedSetupRoad::Kind::reinstall, {}};
  const auto setups = load_setup_catalog(*catalog);
  if (!setups) return RecordedSetupRoad{RecordedSetupRoad::Kind::reinstall, {}};
  for (const CatalogSetup& setup : *setups)
    if (setup.id() == *state.setup_stable_id) return RecordedSetupRoad{RecordedSetupRoad::Kind::reinstall, {}};
  return RecordedSetupRoad{RecordedSetupRoad::Kind::unshipped, {}};
}

}  // namespace tolo
