/*
 * Maps plans and their parts to JSON and back through constexpr record tables, and digests the
 * result. Each table serves both encode_record and decode_record, so member names, order and the
 * treatment of absent values are set in one place for both directions. The nested bundle, artifact
 * and end-state tables are plugged into the plan table as codecs, which is why they are defined
 * before it. Digests are taken over the JSON object, not the C++ struct, so a plan just built and
 * one handed back go through the same function. Beside the tables stand the values that a plan is
 * bound to.
 */
#include "provider-v3/src/plan/plan_artifact.hpp"

#include "platform/json/record_table.hpp"

namespace tolo {

// The three unset optionals make kEndState leave those members out, so only the path and the word
// "removed" are written.
EndState end_state_removed(std::string path) { return EndState{std::move(path), "removed", {}, {}, {}}; }

// Fills all three optional members, because well_formed_end_state in the plan builder refuses
// "final_bytes" when one of them is missing.
EndState end_state_final_bytes(std::string path, std::string member, std::string sha256, std::uint64_t byte_length) {
  return EndState{std::move(path), "final_bytes", std::move(member), std::move(sha256), byte_length};
}

PlanBundle plan_bundle_of(const BundleClaim& claim) {
  return PlanBundle{claim.bundle_format, claim.bundle_digest, claim.artifact_digest, claim.bundle_size};
}

// Used both as the constant "platform" member of kPlan and as the value bound_plan_members
// expects, so written and expected platform agree. Changing it changes the digest of every plan,
// and provider_platform_key spells the same pair separately and must be kept in step.
json::Value provider_platform_value() {
  json::Object platform;
  platform.push("os", "linux");
  platform.push("arch", "x86_64");
  return platform;
}

std::string provider_platform_key() { return "linux/x86_64"; }

// The names are views of string literals and so stay valid after the return. `bundle` is taken by
// value and moved in; a caller without a bundle passes JSON null. The last three members are
// expected to be null, which is how kPlan writes them when the plan leaves them unset. The count
// 13 is part of the return type, so adding a member means changing the declaration too.
std::array<BoundPlanMember, 13> bound_plan_members(const HarnessDescriptor& descriptor, std::string_view build_digest,
                                                   std::string_view provider_release_digest,
                                                   std::string_view canonical_target, std::string_view profile_digest,
                                                   json::Value bundle) {
  return {{
      {"format", json::Value(kPlanFormat)},
      {"protocol_version", json::Value(kPlanProtocolVersion)},
      {"provider_id", json::Value(descriptor.provider_id)},
      {"provider_version", json::Value(descriptor.version)},
      {"provider_build_digest", json::Value(build_digest)},
      {"provider_release_digest", json::Value(provider_release_digest)},
      {"canonical_target", json::Value(canonical_target)},
      {"projection_profile_digest", json::Value(profile_digest)},
      {"platform", provider_platform_value()},
      {"bundle", std::move(bundle)},
      {"backup_ref", json::Value(nullptr)},
      {"restore_target_digest", json::Value(nullptr)},
      {"permission_profile", json::Value(nullptr)},
  }};
}

namespace {

// Fails in two ways: a value that is not a string keeps the error of decode_string, and a string
// that names no operation is reported as not being "an operation". Pairs with display_operation in
// kPlan, so a text one writes must be one the other reads.
json::Decoded<Operation> decode_operation(const json::Value& value) {
  auto text = json::decode_string(value);
  if (!text) return std::unexpected(std::move(text).error());
  if (auto operation = parse_operation_name(*text)) return *operation;
  return std::unexpected(json::invalid_value(value, "an operation"));
}

// Same two steps as decode_operation. The member is left out of an unscoped plan, so there is no
// text that stands for the global profile here.
json::Decoded<TargetScope> decode_target_scope(const json::Value& value) {
  auto text = json::decode_string(value);
  if (!text) return std::unexpected(std::move(text).error());
  if (auto scope = parse_target_scope(*text)) return *scope;
  return std::unexpected(json::invalid_value(value, "a target scope"));
}

using B = PlanBundle;
// This order also shows in the planned answer, where plan_operation_response copies these members
// out one after the other.
constexpr json::RecordMember<B> kBundleMembers[] = {
    json::member<&B::bundle_format>("bundle_format", json::required),
    json::member<&B::bundle_digest>("bundle_digest", json::required),
    json::member<&B::artifact_digest>("artifact_digest", json::required),
    json::member<&B::bundle_size>("bundle_size", json::required),
};
constexpr json::RecordTable kBundle{kBundleMembers, json::Lenient{"PlanBundle"}};

// A removed path has no member, digest or length; those are left out.
using E = EndState;
constexpr json::RecordMember<E> kEndStateMembers[] = {
    json::member<&E::path>("path", json::required),
    json::member<&E::end_state>("end_state", json::required),
    json::member<&E::member>("member", json::omit_when_absent),
    json::member<&E::sha256>("sha256", json::omit_when_absent),
    json::member<&E::byte_length>("byte_length", json::omit_when_absent),
};
constexpr json::RecordTable kEndState{kEndStateMembers, json::Lenient{"EndState"}};

using A = SoftwareArtifact;
// The table sets the written order, not the struct: "byte_length" comes before "entry_point" here,
// while SoftwareArtifact declares them the other way round.
constexpr json::RecordMember<A> kArtifactMembers[] = {
    json::member<&A::platform>("platform", json::required),
    json::member<&A::url>("url", json::required),
    json::member<&A::sha256>("sha256", json::required),
    json::member<&A::byte_length>("byte_length", json::required),
    json::member<&A::entry_point>("entry_point", json::required),
};
constexpr json::RecordTable kArtifact{kArtifactMembers, json::Lenient{"SoftwareArtifact"}};

// The members every plan holds come first; the four that may be unset are
// null then. The members of one kind of operation are left out of the
// others' plans, and "platform" is always this build's.
using P = ProviderPlan;
// A ProviderPlan field without an entry here is neither written nor digested, so a new field needs
// one, as well as a line in build_plan_artifact if it comes from the draft. A new member that is
// always written changes the digest of every plan; one left out when absent changes only the plans
// that set it.
constexpr json::RecordMember<P> kPlanMembers[] = {
    json::member<&P::format>("format", json::required),
    json::member<&P::protocol_version>("protocol_version", json::required),
    json::member<&P::provider_id>("provider_id", json::required),
    json::member<&P::provider_version>("provider_version", json::required),
    json::member<&P::provider_build_digest>("provider_build_digest", json::required),
    json::member<&P::provider_release_digest>("provider_release_digest", json::required),
    json::member<&P::operation_id>("operation_id", json::required),
    json::member_with<&P::operation, &display_operation, &decode_operation>("operation", json::required),
    json::member<&P::canonical_target>("canonical_target", json::required),
    json::member<&P::expected_target_digest>("expected_target_digest", json::required),
    json::member<&P::projection_profile_digest>("projection_profile_digest", json::required),
    json::member<&P::bundle, json::RecordCodec<kBundle>>("bundle"),
    json::member<&P::backup_ref>("backup_ref"),
    json::member<&P::restore_target_digest>("restore_target_digest"),
    json::member_with<&P::native_capture, &serialize_native_capture, &deserialize_native_capture>(
        "native_capture", json::omit_when_absent),
    json::member<&P::recovery_mode>("recovery_mode", json::omit_when_absent),
    json::member<&P::permission_profile>("permission_profile"),
    json::member_with<&P::target_scope, &display_target_scope, &decode_target_scope>("target_scope",
                                                                                      json::omit_when_absent),
    json::constant<P, &provider_platform_value>("platform"),
    json::member<&P::expires_at>("expires_at", json::required),
    json::member<&P::software_prefix>("software_prefix", json::omit_when_absent),
    json::member<&P::expected_software_digest>("expected_software_digest", json::omit_when_absent),
    json::member<&P::software_version>("software_version", json::omit_when_absent),
    json::member<&P::software_artifacts, json::ArrayOf<json::RecordCodec<kArtifact>>>("software_artifacts",
                                                                                      json::omit_when_absent),
    json::member<&P::end_state, json::ArrayOf<json::RecordCodec<kEndState>>>("end_state", json::omit_when_absent),
    json::member<&P::instruction_path>("instruction_path", json::omit_when_absent),
    json::member<&P::instruction_text>("instruction_text", json::omit_when_absent),
    json::member<&P::instruction_observed_digest>("instruction_observed_digest", json::omit_when_absent),
    json::member<&P::instruction_observed_present>("instruction_observed_present", json::omit_when_absent),
    json::member<&P::effects>("effects", json::required),
};
constexpr json::RecordTable kPlan{kPlanMembers, json::Lenient{"ProviderPlan"}};

}  // namespace

json::Value plan_bundle_value(const PlanBundle& bundle) { return json::encode_record(kBundle, bundle); }

// Goes through PlanBundle first, so the claim's file path cannot reach the JSON and the result has
// the same shape as a plan's own bundle member.
json::Value bundle_claim_value(const BundleClaim& claim) { return plan_bundle_value(plan_bundle_of(claim)); }

json::Value serialize_end_state(const EndState& state) { return json::encode_record(kEndState, state); }

json::Decoded<EndState> deserialize_end_state(const json::Value& value) { return json::decode_record(kEndState, value); }

json::Value serialize_software_artifact(const SoftwareArtifact& artifact) {
  return json::encode_record(kArtifact, artifact);
}

json::Decoded<SoftwareArtifact> deserialize_software_artifact(const json::Value& value) {
  return json::decode_record(kArtifact, value);
}

json::Value serialize_plan_artifact(const ProviderPlan& plan) { return json::encode_record(kPlan, plan); }

// "platform" has no field in ProviderPlan, so a decoded plan does not hold it; encoding that plan
// again writes this build's platform.
json::Decoded<ProviderPlan> deserialize_plan_artifact(const json::Value& plan) { return json::decode_record(kPlan, plan); }

// Digests the object as given. Decoding it into a ProviderPlan and encoding it again would keep
// only the members in kPlan, and whatever a caller had added would no longer affect the digest. A
// failure of domain_digest is returned in place of a digest.
ProtocolResult<DigestText> digest_plan_object(const json::Value& plan) {
  return TOLO_TRY_PROTOCOL(domain_digest(domains::plan, plan));
}

// For callers that hold only the struct. Code that also needs the JSON can serialize once and call
// digest_plan_object itself, as plan_operation_response does.
ProtocolResult<DigestText> compute_plan_digest(const ProviderPlan& plan) {
  return digest_plan_object(serialize_plan_artifact(plan));
}

}  // namespace tolo
