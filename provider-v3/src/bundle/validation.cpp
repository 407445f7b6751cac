/*
 * Decides whether a bundle artifact is the one its caller named and whether this harness may
 * install it. The artifact is opened, measured and read into memory. Its manifest is then decoded
 * and checked against its own identity, its component adaptations, the archive's members, the
 * selected projection profile and the surface the request admits. Two pieces of work overlap with
 * these checks, the artifact's digest and the manifest's identity, and each answer is collected at
 * a fixed point so that the refusal does not depend on timing. Later steps lean on earlier ones:
 * the projection binding is dereferenced freely once check_component_adaptations has passed.
 */
#include "provider-v3/src/bundle/validation.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/bundle/artifact_file.hpp"
#include "provider-v3/src/bundle/member_path.hpp"
#include "provider-v3/src/bundle/zip_reader.hpp"
#include "storage/digest/digest.hpp"

namespace tolo {
namespace {

// The text that stands for having no scope. Absent scopes are turned into it before comparing, so
// absence and an explicit "global" count as equal.
constexpr std::string_view kGlobalScopeText = "global";

// Empty text passes, so a caller that needs a certain length must check it separately, as
// is_adaptation_id_form does.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string_view profile_scope_text(const ProjectionProfile& profile) {
  return profile.target_scope ? display_target_scope(*profile.target_scope) : kGlobalScopeText;
}

// The declarations whose surface and kinds a request admits: every
// declaration when none is requested; else the one for the requested scope,
// or the global one when the request is unscoped or the scope has none.
struct Admitted {
  std::vector<std::string_view> namespaces;
  std::vector<std::string_view> kinds;
};

Admitted admitted_by(const HarnessDescriptor& d, RequestedScope requested) {
  Admitted out;
  // Appends without removing duplicates, which is harmless because the lists are only searched for
  // membership.
  auto add = [&](std::span<const std::string_view> namespaces, std::span<const ComponentKind> kinds) {
    out.namespaces.insert(out.namespaces.end(), namespaces.begin(), namespaces.end());
    for (auto kind : kinds) out.kinds.push_back(display_component_kind(kind));
  };
  if (!requested.requested) {
    add(d.native_namespaces, d.global_component_kinds);
    for (const auto& decl : d.scoped_profiles) add(decl.native_namespaces, decl.component_kinds);
    return out;
  }
  // The first declaration for the scope returns at once, so it replaces the global surface and
  // does not add to it. A scope with no declaration falls through to the global one.
  if (requested.scope)
    for (const auto& decl : d.scoped_profiles)
      if (decl.scope == requested.scope) {
        add(decl.native_namespaces, decl.component_kinds);
        return out;
      }
  add(d.native_namespaces, d.global_component_kinds);
  return out;
}

// A path is inside when it equals a namespace or continues it after a slash. With the namespace
// skills, skills and skills/a.md are inside, but skillset/a.md is not, because the character after
// the prefix is not a slash.
bool inside_surface(std::string_view path, const std::vector<std::string_view>& namespaces) {
  return std::any_of(namespaces.begin(), namespaces.end(), [&](std::string_view ns) {
    return path == ns || (path.size() > ns.size() && path.starts_with(ns) && path[ns.size()] == '/');
  });
}

// Ends the unsupported-kind message with the profile that was consulted; it is empty when no scope
// was requested, since every declaration was then admitted.
std::string scope_suffix(RequestedScope requested) {
  if (!requested.requested) return "";
  if (!requested.scope) return " at the global profile";
  return fmt::format(" at {}", display_target_scope(*requested.scope));
}

std::unexpected<ProtocolError> scope_differs() {
  return refuse(ReasonCode::projection_profile_mismatch, "bundle v2's bound scope differs from the requested target scope");
}

// The profile a bundle bound to `bound` (the binding's scope text) is checked
// against under the request.
ProtocolResult<ProjectionProfile> bound_profile(const HarnessDescriptor& d, std::string_view bound,
                                                RequestedScope requested) {
  if (bound == kGlobalScopeText) {
    // A request for the global profile agrees with a global binding; only a request naming a scope
    // conflicts with it.
    if (requested.requested && requested.scope) return scope_differs();
    return select_projection_profile(d, std::nullopt);
  }
  const std::optional<TargetScope> scope = parse_target_scope(bound);
  if (!scope)
    return refuse(ReasonCode::projection_profile_mismatch, "bundle v2 names unknown target scope {}", quoted(bound));
  // Both sides are optionals, so a request for the global profile, whose scope is empty, also
  // differs from a scoped bundle. With no request, the bundle's own scope decides.
  if (requested.requested && requested.scope != scope) return scope_differs();
  return select_projection_profile(d, scope);
}

}  // namespace

bool is_sha256_digest_form(std::string_view text) { return is_sha256_digest(text); }

// Exactly 75 characters: the 11 of the prefix and 64 lower-case hex digits. The length is tested
// first, so the prefix cannot be followed by too few digits.
bool is_adaptation_id_form(std::string_view text) {
  constexpr std::string_view prefix = "adaptation_";
  return text.size() == prefix.size() + 64 && text.starts_with(prefix) && is_lower_hex(text.substr(prefix.size()));
}

// Checks the manifest against itself only: the binding is complete, the adaptations are well
// formed and in order, and the files and adaptations refer to each other. Agreement with the
// provider's profile is left to check_projection_binding.
ProtocolResult<void> check_component_adaptations(const bundle::Manifest& manifest) {
  if (!manifest.projection_profile)
    return refuse(ReasonCode::adaptation_binding_missing, "bundle v2 has no projection_profile");
  if (manifest.component_adaptations.empty())
    return refuse(ReasonCode::adaptation_binding_missing, "bundle v2 has no component_adaptations");
  const auto& binding = *manifest.projection_profile;
  // The manifest's scope and the binding's scope state the same fact twice and must agree; a
  // manifest without a scope agrees only with a binding to "global".
  const std::string_view manifest_scope = manifest.target_scope ? *manifest.target_scope : kGlobalScopeText;
  if (binding.profile_id.empty() || !is_sha256_digest_form(binding.profile_digest) ||
      binding.target_scope != manifest_scope)
    return refuse(ReasonCode::projection_profile_mismatch,
                  "bundle v2's profile binding is incomplete or names another scope");

  // Both sets hold views into the manifest's strings, so the manifest must not change while they
  // are in use.
  std::set<std::pair<std::string_view, std::string_view>> declared_pairs;
  std::set<std::string_view> stable_ids;
  const bundle::ComponentAdaptationBinding* previous = nullptr;
  for (const auto& adaptation : manifest.component_adaptations) {
    // Strictly less, so a repeated stable_id is refused as well as one out of order: a, c, b fails
    // at b, and a, a fails at the second a.
    if (previous && !(previous->stable_id < adaptation.stable_id))
      return refuse(ReasonCode::adaptation_binding_mismatch, "component_adaptations are not strictly sorted by stable_id");
    previous = &adaptation;
    const bool canonical = !adaptation.stable_id.empty() && !adaptation.version.empty() &&
                           is_sha256_digest_form(adaptation.passport_digest) &&
                           is_adaptation_id_form(adaptation.adaptation_id) &&
                           is_sha256_digest_form(adaptation.projection_artifact.digest) &&
                           adaptation.projection_artifact.size_bytes != 0 &&
                           !adaptation.provider_component_kind.empty() && !adaptation.projection_kind.empty() &&
                           !adaptation.member_paths.empty();
    if (!canonical)
      return refuse(ReasonCode::adaptation_binding_mismatch, "adaptation for {} is not canonical",
                    quoted(adaptation.stable_id));
    const std::string* previous_path = nullptr;
    for (const auto& path : adaptation.member_paths) {
      // Each path is validated before its order is judged, so a malformed path is refused for its
      // own fault and not for sorting.
      TOLO_TRY_VOID(validate_bundle_member_path(path));
      // Strict order within one adaptation also rules out the same path listed twice.
      if (previous_path && !(*previous_path < path))
        return refuse(ReasonCode::adaptation_binding_mismatch, "member_paths for {} are not strictly sorted",
                      adaptation.stable_id);
      previous_path = &path;
      declared_pairs.emplace(adaptation.stable_id, path);
    }
    stable_ids.insert(adaptation.stable_id);
  }

  std::set<std::string_view> owners;
  bool closed = true;
  for (const auto& file : manifest.files) {
    owners.insert(file.owner);
    // The pair is looked up, not the path alone: a file that one component lists fails if it names
    // another component as its owner.
    if (!declared_pairs.contains({file.owner, file.path})) closed = false;
  }
  // Comparing the sets works in both directions. With components a and b and files owned only by
  // a, every pair may match, yet owners {a} differs from {a, b}, so b is refused for owning no
  // file.
  if (!closed || owners != stable_ids)
    return refuse(ReasonCode::adaptation_binding_mismatch,
                  "bundle files do not close over the declared component adaptations");
  return {};
}

// For callers holding only the text. Repeated members are refused so that one text cannot stand
// for two different values under the same identity.
ProtocolResult<void> verify_manifest_identity(std::string_view manifest_bytes, std::string_view declared_digest) {
  auto value = json::read(manifest_bytes, {.duplicates = json::Duplicates::Refuse});
  if (!value)
    return refuse(ReasonCode::unsupported_bundle_format, "{} does not parse: {}", kManifestMember,
                  value.error().display());
  return verify_read_manifest_identity(std::move(*value), declared_digest);
}

// The manifest is taken by value because a member is erased from it before hashing.
ProtocolResult<void> verify_read_manifest_identity(json::Value manifest, std::string_view declared_digest) {
  if (!manifest.is_object()) return refuse(ReasonCode::unsupported_bundle_format, "{} is not an object", kManifestMember);
  // A digest cannot cover itself, so the member that holds it is removed first. Everything else
  // stays in, including members the record tables do not define.
  manifest.as_object().erase("bundle_digest");
  const DigestText identity = TOLO_TRY_PROTOCOL(domain_digest(domains::bundle, manifest));
  if (identity != declared_digest)
    return refuse(ReasonCode::digest_mismatch, "the manifest does not hash to the identity it declares");
  return {};
}

// The manifest must already have passed check_component_adaptations, since projection_profile is
// dereferenced without a test.
ProtocolResult<void> check_projection_binding(const bundle::Manifest& manifest, const ProjectionProfile& profile) {
  const auto& binding = *manifest.projection_profile;
  if (binding.profile_id != profile.profile_id || binding.profile_digest != profile.digest ||
      binding.target_scope != profile_scope_text(profile))
    return refuse(ReasonCode::projection_profile_mismatch,
                  "bundle v2 was compiled for a different provider projection profile");
  // Both kinds must be offered by the profile; finding one of them is not enough.
  for (const auto& adaptation : manifest.component_adaptations)
    if (!contains(profile.component_kinds, adaptation.provider_component_kind) ||
        !contains(profile.projection_kinds, adaptation.projection_kind))
      return refuse(ReasonCode::adaptation_binding_mismatch, "adaptation for {} names a kind outside the selected profile",
                    quoted(adaptation.stable_id));
  return {};
}

namespace {

// A check run on a thread of its own beside the checks before it, which do
// not depend on it; its answer is taken in its turn, so the first failed
// check is still the refusal. Without a thread it runs when taken.
class CheckBeside {
 public:
  explicit CheckBeside(std::function<ProtocolResult<void>()> check) : check_(std::move(check)) {
    try {
      // The thread writes to this object through the captured pointer, which is why the class can
      // be neither copied nor assigned. It starts in the constructor's body, when every member has
      // been initialised.
      thread_ = std::thread([this] { result_ = check_(); });
    } catch (const std::system_error&) {
    }
  }
  // Needed when an earlier check refuses and take is never reached: destroying a joinable
  // std::thread ends the program, and the running check still uses check_ and result_.
  ~CheckBeside() {
    if (thread_.joinable()) thread_.join();
  }
  CheckBeside(const CheckBeside&) = delete;
  CheckBeside& operator=(const CheckBeside&) = delete;

  // Joining comes first, so that result_ is completely written before it is read. The result is
  // moved out, so take is to be called once.
  ProtocolResult<void> take() {
    if (thread_.joinable()) thread_.join();
    if (!result_) result_ = check_();
    return std::move(*result_);
  }

 private:
  std::function<ProtocolResult<void>()> check_;
  std::optional<ProtocolResult<void>> result_;
  std::thread thread_;
};

ProtocolResult<CheckedBundle> check_read_bundle(const HarnessDescriptor& descriptor, const BundleClaim& claim,
                                                RequestedScope requested, ReadArtifact& read);
}  // namespace

ProtocolResult<CheckedBundle> read_and_check_bundle(const HarnessDescriptor& descriptor, const BundleClaim& claim,
                                                    RequestedScope requested) {
  const OpenedArtifact file = TOLO_TRY(open_bundle_artifact(claim.path));
  if (claim.bundle_format != kBundleFormat)
    return refuse(ReasonCode::unsupported_bundle_format, "{} is not a supported bundle format",
                  quoted(claim.bundle_format));
  // The opened length is compared before anything is read, so an artifact of the wrong size costs
  // no memory.
  if (file.length != claim.bundle_size)
    return refuse(ReasonCode::digest_mismatch, "the artifact is {} bytes, not {}", file.length, claim.bundle_size);
  // No bundle may be longer than the cap, so a longer one is refused before
  // it is read rather than after it has been held whole in memory.
  if (file.length > bundle_caps::max_bundle_bytes)
    return refuse(ReasonCode::limit_exceeded, "the artifact is {} bytes against a limit of {}", file.length,
                  bundle_caps::max_bundle_bytes);
  ReadArtifact read = TOLO_TRY(read_bundle_artifact(file, claim.path, claim.bundle_size));
  const std::string_view artifact = *read.bytes;
  if (artifact.size() != claim.bundle_size)  // changed since it was opened
    return refuse(ReasonCode::digest_mismatch, "the artifact is {} bytes, not {}", artifact.size(), claim.bundle_size);
  // The checks below read only the bytes in memory, so they run while the
  // artifact's digest is still being computed; their answer waits for it.
  auto checked = check_read_bundle(descriptor, claim, requested, read);
  if (digest_text(read.digest.wait()) != claim.artifact_digest)
    return refuse(ReasonCode::digest_mismatch, "the artifact bytes do not hash to the digest that named them");
  return checked;
}

namespace {

// Runs every check that needs only the bytes in memory. The order of the steps is the order of
// precedence between refusals, and some steps also make later ones possible.
ProtocolResult<CheckedBundle> check_read_bundle(const HarnessDescriptor& descriptor, const BundleClaim& claim,
                                                RequestedScope requested, ReadArtifact& read) {
  const std::string_view artifact = *read.bytes;
  // The checkpoints are given away here, while the bytes and the pending digest in read stay in
  // use.
  const auto members = TOLO_TRY(read_bundle_zip_directory(artifact, std::move(read.crc_checkpoints)));
  const std::string_view manifest_bytes = TOLO_TRY(check_leading_members(members));
  // Read once: the record is decoded from the value, and the identity is
  // later computed over the same value.
  ReadManifest read_manifest = TOLO_TRY(read_bundle_manifest(manifest_bytes));
  bundle::Manifest& manifest = read_manifest.manifest;
  // The format was compared with the supported one before reading; this makes the manifest agree
  // with the same claim.
  if (manifest.bundle_format != claim.bundle_format)
    return refuse(ReasonCode::unsupported_bundle_format, "the manifest declares {}", quoted(manifest.bundle_format));
  if (manifest.protocol_version != kBundleProtocolVersion)
    return refuse(ReasonCode::unsupported_protocol_version,
                  "the manifest declares bundle protocol {}, and this reader speaks {}", manifest.protocol_version,
                  kBundleProtocolVersion);
  if (manifest.harness_id != descriptor.harness_id)
    return refuse(ReasonCode::projection_profile_mismatch, "the bundle is for harness {}, and this provider configures {}",
                  quoted(manifest.harness_id), quoted(descriptor.harness_id));
  // The manifest's identity is worked out while its files are hashed.
  CheckBeside identity([value = std::move(read_manifest.value), declared = manifest.bundle_digest]() mutable {
    return verify_read_manifest_identity(std::move(value), declared);
  });
  TOLO_TRY_VOID(check_component_adaptations(manifest));
  DeclaredFileSet files = TOLO_TRY(check_declared_files(manifest, members, artifact.size()));
  // Taken only after the declared files have passed, so a file fault is reported ahead of an
  // identity fault even if the thread finished first.
  TOLO_TRY_VOID(identity.take());
  // By now the declared digest is known to match the manifest's content, so comparing it with the
  // claim ties that content to what the caller asked for.
  if (manifest.bundle_digest != claim.bundle_digest)
    return refuse(ReasonCode::digest_mismatch, "the manifest's identity is not the one the caller named");
  // An unreadable passport does not refuse the bundle; its identity is simply left empty. Indexing
  // the second member relies on check_leading_members having passed.
  const SetupPassport passport = parse_setup_passport(members[1].data).value_or(SetupPassport{});

  const ProjectionProfile profile =
      TOLO_TRY(bound_profile(descriptor, manifest.projection_profile->target_scope, requested));
  TOLO_TRY_VOID(check_projection_binding(manifest, profile));

  // Built from the request, not from the bundle's binding: with no scope requested, paths and
  // kinds from every declaration are admitted, even though the profile above is a single one.
  const Admitted admitted = admitted_by(descriptor, requested);
  for (const auto& [path, file_entry] : files)
    if (!inside_surface(path, admitted.namespaces))
      return refuse(ReasonCode::unsupported_native_surface, "the bundle writes {}, which is outside the surface {} owns",
                    quoted(path), descriptor.provider_id);
  for (const auto& entry : manifest.conversion_report.entries) {
    // An entry without a component type makes no claim about kinds, so there is nothing to
    // compare.
    if (entry.component_type.empty()) continue;
    if (std::find(admitted.kinds.begin(), admitted.kinds.end(), entry.component_type) == admitted.kinds.end())
      return refuse(ReasonCode::unsupported_component_kind,
                    "the bundle declares component {} as kind {}, which {} does not implement{}",
                    quoted(entry.stable_id), quoted(entry.component_type), descriptor.provider_id,
                    scope_suffix(requested));
  }
  // Last, so that every earlier rule keeps its own refusal: a bundle that
  // passes them all must still be writable, or its apply could only fail.
  TOLO_TRY_VOID(check_declared_layout(files, descriptor));
  // The manifest and files are moved only here, after the last check that reads them.
  return CheckedBundle{read.bytes, std::move(manifest), passport, std::move(files)};
}

}  // namespace

}  // namespace tolo
