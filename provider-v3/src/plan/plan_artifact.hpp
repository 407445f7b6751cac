#pragma once
// The plan artifact: the one document that joins planning and applying.
// plan-operation builds it, writes it as a JSON object with a fixed member
// order and digests it; apply-operation gets the object back, recomputes the
// digest and admits it member by member.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "home/native/native_capture.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "storage/digest/digest.hpp"
#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::string_view kPlanFormat = "qarn-provider-plan/3";
inline constexpr std::uint32_t kPlanProtocolVersion = 3;

// What a remove leaves at one path: the path gone ("removed"), or the final
// bytes a bundle carries ("final_bytes", with all three optional members).
struct EndState {
  std::string path;
  std::string end_state;
  std::optional<std::string> member;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> byte_length;

  bool operator==(const EndState&) const = default;
};

EndState end_state_removed(std::string path);
EndState end_state_final_bytes(std::string path, std::string member, std::string sha256, std::uint64_t byte_length);

// One artifact a software plan asks the caller to download.
struct SoftwareArtifact {
  std::string platform;  // "{os}/{arch}"
  std::string url;
  std::string sha256;
  std::string entry_point;
  std::uint64_t byte_length = 0;

  bool operator==(const SoftwareArtifact&) const = default;
};

// The four claims of a bundle as a plan binds them; the file's path is not
// part of a plan, since apply names the bundle again.
struct PlanBundle {
  std::string bundle_format;
  std::string bundle_digest;
  std::string artifact_digest;
  std::uint64_t bundle_size = 0;

  bool operator==(const PlanBundle&) const = default;
};

PlanBundle plan_bundle_of(const BundleClaim& claim);

// The artifact's members in the order the writer emits them. Optional
// members are left out of the object entirely; the always-present ones that
// may be unset (bundle, backup_ref, restore_target_digest,
// permission_profile) are written as null.
struct ProviderPlan {
  std::string format{kPlanFormat};
  std::uint32_t protocol_version = kPlanProtocolVersion;
  std::string provider_id;
  std::string provider_version;
  std::string provider_build_digest;
  std::string provider_release_digest;
  std::string operation_id;
  Operation operation = Operation::install;
  std::string canonical_target;
  std::string expected_target_digest;
  std::string projection_profile_digest;
  std::optional<PlanBundle> bundle;
  std::optional<std::string> backup_ref;
  std::optional<std::string> restore_target_digest;
  std::optional<NativeCapture> native_capture;
  std::optional<std::string> recovery_mode;
  std::optional<std::string> permission_profile;
  std::optional<TargetScope> target_scope;  // none: the unscoped (global) profile
  std::string expires_at;
  std::optional<std::string> software_prefix;
  std::optional<std::string> expected_software_digest;
  std::optional<std::string> software_version;
  std::vector<SoftwareArtifact> software_artifacts;  // left out when empty
  std::vector<EndState> end_state;                   // left out when empty
  std::optional<std::string> instruction_path;
  std::optional<std::string> instruction_text;
  std::optional<std::string> instruction_observed_digest;
  std::optional<bool> instruction_observed_present;
  std::vector<std::string> effects;
};

// {"os":"linux","arch":"x86_64"}: the platform this build runs on.
json::Value provider_platform_value();
// The build's platform key, "linux/x86_64", as software artifacts name it.
std::string provider_platform_key();

// The members a plan binds to this provider, this target and this profile,
// each with the value an apply must find in it; `bundle` is the claim of the
// bundle given with the plan, or null.
using BoundPlanMember = std::pair<std::string_view, json::Value>;
std::array<BoundPlanMember, 13> bound_plan_members(const HarnessDescriptor& descriptor, std::string_view build_digest,
                                                   std::string_view provider_release_digest,
                                                   std::string_view canonical_target, std::string_view profile_digest,
                                                   json::Value bundle);

// The plan's bundle member: bundle_format, bundle_digest, artifact_digest,
// bundle_size, in this order.
json::Value bundle_claim_value(const BundleClaim& claim);
json::Value plan_bundle_value(const PlanBundle& bundle);

// An end state: "path", "end_state", then "member", "sha256" and
// "byte_length" when present; read back, null counts as absent.
json::Value serialize_end_state(const EndState& state);
json::Decoded<EndState> deserialize_end_state(const json::Value& value);
// A software artifact: "platform", "url", "sha256", "byte_length",
// "entry_point", all required.
json::Value serialize_software_artifact(const SoftwareArtifact& artifact);
json::Decoded<SoftwareArtifact> deserialize_software_artifact(const json::Value& value);

// The plan as an insertion-ordered JSON object, members in the fixed order.
json::Value serialize_plan_artifact(const ProviderPlan& plan);
// The same table read back into a whole plan (messages as decode_record
// words them). Apply admits a plan member by member instead; this serves
// whoever reads a plan whole.
json::Decoded<ProviderPlan> deserialize_plan_artifact(const json::Value& plan);

// The plan digest: the domain digest of the written plan under
// "qarn:provider-plan:v3". Canonical JSON orders the members, so the digest
// does not depend on the order in which a caller stores them.
ProtocolResult<DigestText> compute_plan_digest(const ProviderPlan& plan);
// The same digest over a plan object as a caller handed it back; members a
// caller added beyond the thirty enter it too.
ProtocolResult<DigestText> digest_plan_object(const json::Value& plan);

}  // namespace tolo
