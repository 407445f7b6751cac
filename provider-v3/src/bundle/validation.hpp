#pragma once
// Validation of a configuration bundle against the five claims that name it:
// the only way a bundle enters the provider. The file is read once and every
// rule of the format is proven on that copy before anything uses it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "provider-v3/src/bundle/declared_files.hpp"
#include "provider-v3/src/bundle/manifest.hpp"
#include "provider-v3/src/info/projection_profile.hpp"

namespace tolo {

inline constexpr std::string_view kBundleFormat = "qarn-bundle/2";
inline constexpr std::uint32_t kBundleProtocolVersion = 1;

// The scope a bundle is checked under. validate-bundle requests none, and
// then whatever any projection declaration owns or implements is accepted; a
// plan requests its own scope, where no `TargetScope` is the unscoped
// (global) profile.
struct RequestedScope {
  bool requested = false;
  std::optional<TargetScope> scope;

  static RequestedScope none() { return {}; }
  static RequestedScope of(std::optional<TargetScope> scope) { return {true, scope}; }
};

// A bundle that passed every check. `files` views bytes of `artifact`, which
// this record keeps alive however it is copied or moved.
struct CheckedBundle {
  std::shared_ptr<const std::string> artifact;
  bundle::Manifest manifest;
  SetupPassport passport;  // both texts empty when the passport cannot be read
  DeclaredFileSet files;
};

// Reads the claimed file and checks it in full; the first failed check is the
// refusal. Reads one file and writes nothing.
ProtocolResult<CheckedBundle> read_and_check_bundle(const HarnessDescriptor& descriptor, const BundleClaim& claim,
                                                    RequestedScope requested);

// The version-2 binding rules: a projection profile binding agreeing with
// the manifest's scope, canonical and sorted component adaptations, and
// declared files that close over exactly those adaptations.
ProtocolResult<void> check_component_adaptations(const bundle::Manifest& manifest);

// The manifest's identity: the domain digest of "bundle.json" as read, less
// its `bundle_digest` member, must be the declared `bundle_digest`.
ProtocolResult<void> verify_manifest_identity(std::string_view manifest_bytes, std::string_view declared_digest);
// The same for the value "bundle.json" was read into (with duplicates refused).
ProtocolResult<void> verify_read_manifest_identity(json::Value manifest, std::string_view declared_digest);

// The binding names the selected profile, and every adaptation's kinds are
// among the profile's.
ProtocolResult<void> check_projection_binding(const bundle::Manifest& manifest, const ProjectionProfile& profile);

// "sha256:" and 64 lower-case hexadecimal digits.
bool is_sha256_digest_form(std::string_view text);
// "adaptation_" and 64 lower-case hexadecimal digits.
bool is_adaptation_id_form(std::string_view text);

}  // namespace tolo
