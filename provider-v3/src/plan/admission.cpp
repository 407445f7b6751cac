/*
 * Turns a plan object into an AdmittedPlan, or refuses it with a coded reason. The entry function
 * runs its checks in a fixed order and returns at the first failure: operation, expiry and prefix,
 * then the binding to this provider and target, then the member types, and after these a step per
 * operation that builds the ApplyKind. The bundle steps read the named bundle again and share one
 * AppliedSetupFacts, which they fill as they succeed. The target resolved by the binding check is
 * the one handed on in the result.
 */
#include "provider-v3/src/plan/admission.hpp"

#include "home/config_edit/structured_edit.hpp"

#include <algorithm>

#include "platform/json/decode.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "provider-v3/src/plan/bundle_plan.hpp"
#include "provider-v3/src/plan/expiry.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"
#include "provider-v3/src/plan/plan_member.hpp"

namespace tolo {
namespace {

// A missing member arrives as a null pointer and counts as unequal, so the null test must stay
// ahead of the dereference. Callers look at the pointer again to tell an absent member from a
// differing one in the refusal.
bool same_value(const json::Value* given, const json::Value& expected) {
  return given && canonically_equal(*given, expected);
}

// The members that tie a plan to this provider build, the release digest
// apply was given and the target it names. The digest the caller hands in
// is computed over the plan itself, so it proves the plan unaltered but not
// that it was made for this provider or this target.
ProtocolResult<ResolvedTarget> check_plan_binding(const HarnessDescriptor& descriptor, const json::Value& plan,
                                                  const AdmissionRequest& request) {
  // Resolution runs before the comparisons, so an unresolvable target is reported ahead of a
  // mismatch, and the canonical path compared below belongs to the same target that is returned.
  ResolvedTarget target =
      TOLO_TRY_PROTOCOL(resolve_target_directory(request.target, descriptor.control_directory));
  const DigestText build_digest = TOLO_TRY(compute_provider_build_digest(descriptor));
  // The expected values come from constants, the descriptor, this build and the request, not from
  // the plan. Array order decides which mismatch is reported: a plan with both a foreign
  // provider_id and a different canonical_target is refused for provider_id.
  const std::pair<std::string_view, json::Value> bound[] = {
      {"format", json::Value(kPlanFormat)},
      {"protocol_version", json::Value(kPlanProtocolVersion)},
      {"provider_id", json::Value(descriptor.provider_id)},
      {"provider_version", json::Value(descriptor.version)},
      {"provider_build_digest", json::Value(build_digest)},
      {"provider_release_digest", json::Value(request.provider_release_digest)},
      {"canonical_target", json::Value(lossy_utf8(target.canonical_path))},
  };
  for (const auto& [member, value] : bound)
    if (const json::Value* given = plan.find(member); !same_value(given, value))
      return std::unexpected(bound_member_mismatch(member, given == nullptr));
  return target;
}

// The JSON types plan-operation writes its members in.
enum class MemberType : std::uint8_t { text, text_or_null, object, object_or_null, text_array };

// Absent and JSON null are different here: a null pointer fails even the "or_null" types, while a
// member written as null passes them.
bool has_type(const json::Value* value, MemberType type) {
  if (!value) return false;
  switch (type) {
    case MemberType::text: return value->is_string();
    case MemberType::text_or_null: return value->is_string() || value->is_null();
    case MemberType::object: return value->is_object();
    case MemberType::object_or_null: return value->is_object() || value->is_null();
    // An empty array passes, since all_of over no items is true; a single item that is not a
    // string fails the whole member.
    case MemberType::text_array:
      return value->is_array() &&
             std::all_of(value->as_array().begin(), value->as_array().end(),
                         [](const json::Value& item) { return item.is_string(); });
  }
  return false;
}

// Every member plan-operation writes into a plan of this operation must be
// there with the type it was written in: a plan stripped of one, its digest
// recomputed as any caller can, is refused before any effect rather than
// read as if the member had never been planned. The identity members are
// compared by the binding check, the texts the apply reads by
// require_plan_string; members beyond those a plan defines stay ignored.
ProtocolResult<void> check_written_members(const json::Value& plan, Operation operation) {
  // A restore cannot run without its slot and resulting digest, so null is refused for these two
  // members there and accepted for the other operations.
  const bool restore = operation == Operation::restore;
  const std::pair<std::string_view, MemberType> written[] = {
      {"projection_profile_digest", MemberType::text},
      {"bundle", MemberType::object_or_null},
      {"backup_ref", restore ? MemberType::text : MemberType::text_or_null},
      {"restore_target_digest", restore ? MemberType::text : MemberType::text_or_null},
      {"permission_profile", MemberType::text_or_null},
      {"platform", MemberType::object},
      {"effects", MemberType::text_array},
  };
  // The wording "has no" also covers a member of the wrong type: a "platform" written as text is
  // refused just like a missing one.
  for (const auto& [member, type] : written)
    if (!has_type(plan.find(member), type))
      return refuse(ReasonCode::provider_unavailable, "the plan artifact has no {}", member);
  return {};
}

// Install, replace and a remove that leaves bytes behind all record the same three claim values,
// so they share this step.
void record_claim_facts(AppliedSetupFacts& facts, const BundleClaim& claim) {
  facts.bundle_format = claim.bundle_format;
  facts.bundle_digest = claim.bundle_digest;
  facts.artifact_digest = claim.artifact_digest;
}

// Compares the claim with the plan first, then reads the bundle, then fills the facts. The facts
// stay untouched until the last check has passed.
ProtocolResult<ApplyKind> admit_bundle_install(const HarnessDescriptor& descriptor, const json::Value& plan,
                                               Operation operation, const std::optional<BundleClaim>& claim,
                                               AppliedSetupFacts& facts) {
  if (!claim)
    return refuse(ReasonCode::unsupported_bundle_format, "{} arrives as a bundle, and none was named",
                  display_operation(operation));
  // The type check lets "bundle" be null, so this comparison is what ties an install to its
  // bundle: a planned null never equals a claim object. It runs before the bundle is read, so a
  // claim other than the planned one costs no reading.
  if (const json::Value* given = plan.find("bundle"); !same_value(given, bundle_claim_value(*claim)))
    return std::unexpected(bound_member_mismatch("bundle", given == nullptr));
  // The scope comes from the plan, so the bundle is validated under the scope that was planned;
  // the request has no scope of its own.
  CheckedBundle bundle =
      TOLO_TRY(read_and_check_bundle(descriptor, *claim, RequestedScope::of(read_plan_target_scope(plan))));
  TOLO_TRY(refuse_bundle_contributions(bundle));
  record_claim_facts(facts, *claim);
  // An empty passport text leaves the fact as it was, so a missing identifier is not recorded as
  // an empty one.
  if (!bundle.passport.stable_id.empty()) facts.setup_stable_id = bundle.passport.stable_id;
  if (!bundle.passport.version.empty()) facts.setup_version = bundle.passport.version;
  facts.component_refs = conversion_component_refs(bundle.manifest.conversion_report.entries);
  // The move must come last, because the facts above are copied out of the same bundle.
  return apply_kind::Bundle{std::move(bundle)};
}

// Chooses between a plain remove and one that leaves files behind. The plan's end states and the
// claim must agree on which it is: final bytes without a bundle and a bundle without final bytes
// are both refused.
ProtocolResult<ApplyKind> read_plan_end_states(const HarnessDescriptor& descriptor, const json::Value& plan,
                                               const std::optional<BundleClaim>& claim, AppliedSetupFacts& facts) {
  std::vector<EndState> states;
  // A plan without the member counts as having no end states, which leads to a plain remove; a
  // member that is there but cannot be decoded is refused, not treated as empty.
  if (const json::Value* member = plan.find("end_state")) {
    auto decoded = json::decode_array(*member, deserialize_end_state);
    if (!decoded)
      return refuse(ReasonCode::provider_unavailable, "the approved plan's end_state member cannot be read: {}",
                    decoded.error().message);
    states = std::move(*decoded);
  }
  const auto is_final = [](const EndState& s) { return s.end_state == "final_bytes"; };
  // True for an empty list as well, so both no end states and nothing but "removed" ones take this
  // branch.
  if (std::none_of(states.begin(), states.end(), is_final)) {
    if (claim)
      return refuse(ReasonCode::unsupported_operation,
                    "this remove plan leaves no bytes behind, so a bundle named at apply was never authorized; plan "
                    "the removal with the bundle");
    return apply_kind::Remove{};
  }
  if (!claim)
    return refuse(ReasonCode::unsupported_bundle_format,
                  "this remove was planned with surviving bytes, and no bundle was named to carry them");
  CheckedBundle bundle =
      TOLO_TRY(read_and_check_bundle(descriptor, *claim, RequestedScope::of(read_plan_target_scope(plan))));
  TOLO_TRY(refuse_bundle_contributions(bundle));

  // Matching runs both ways. The loop looks up each final state in the bundle's manifest, and the
  // count afterwards catches a bundle that carries more files than the plan leaves. States of
  // another kind are skipped and not counted.
  std::size_t final_count = 0;
  for (const EndState& state : states) {
    if (!is_final(state)) continue;
    ++final_count;
    const auto& declared = bundle.manifest.files;
    auto it = std::find_if(declared.begin(), declared.end(),
                           [&](const bundle::BundleFile& f) { return f.path == state.path; });
    // Path, digest, length and payload member must all agree. The member is rebuilt as prefix plus
    // path, the same way plan_configuration_removal writes it, so the two expressions must change
    // together.
    const bool carried = it != declared.end() && state.sha256 == it->digest &&
                         state.byte_length == it->byte_length &&
                         state.member == std::string(kPayloadPrefix) + it->path;
    if (!carried)
      return refuse(ReasonCode::digest_mismatch,
                    "the plan leaves {} at bytes the bundle named for apply does not carry; no effect was made",
                    quoted(state.path));
  }
  // A plan that leaves two files of a three-file bundle passes the loop, and is refused here
  // because 2 differs from 3.
  if (final_count != bundle.files.size())
    return refuse(ReasonCode::digest_mismatch, "the plan leaves {} files behind and the bundle carries {}; no effect was made",
                  final_count, bundle.files.size());
  // Only the claim is recorded for a remove; the setup identifier, version and component
  // references that an install fills stay at their defaults.
  record_claim_facts(facts, *claim);
  return apply_kind::RemoveWithEndStates{std::move(bundle)};
}

// Patch and detach plans carry the same members, so both are read here and the caller wraps the
// result in the type for its operation.
ProtocolResult<apply_kind::InstructionRegion> read_instruction_members(const HarnessDescriptor& descriptor,
                                                                       const json::Value& plan) {
  apply_kind::InstructionRegion region;
  region.instruction_path = TOLO_TRY(require_plan_string(plan, "instruction_path"));
  // The path must equal the descriptor's own instruction file, so the region passed on cannot name
  // another one.
  if (region.instruction_path != descriptor.instruction_file)
    return refuse(ReasonCode::provider_unavailable,
                  "the plan artifact names instruction path {}, not the {} this provider declares",
                  quoted(region.instruction_path), quoted(descriptor.instruction_file));
  region.instruction_text = TOLO_TRY(require_plan_string(plan, "instruction_text"));
  region.observed_digest = TOLO_TRY(require_plan_string(plan, "instruction_observed_digest"));
  // InstructionRegion defaults observed_present to false, so a missing or non-boolean member has
  // to be refused; otherwise it would pass for a file observed as absent.
  const json::Value* present = plan.find("instruction_observed_present");
  if (!present || !present->is_bool())
    return refuse(ReasonCode::provider_unavailable, "the plan artifact has no instruction_observed_present");
  region.observed_present = present->as_bool();
  return region;
}

}  // namespace

// Repeated identifiers are kept: entries with the identifiers a, empty and a give a, a.
std::vector<std::string> conversion_component_refs(const std::vector<bundle::ConversionEntry>& entries) {
  std::vector<std::string> refs;
  for (const auto& entry : entries)
    if (!entry.stable_id.empty()) refs.push_back(entry.stable_id);
  return refs;
}

// Takes the time as an argument, so a caller can judge a plan against a chosen moment. The checks
// that need only the plan and the request come before the target is resolved and a bundle is read.
ProtocolResult<AdmittedPlan> admit_configuration_plan_at(const HarnessDescriptor& descriptor, const json::Value& plan,
                                                         const AdmissionRequest& request, std::int64_t now) {
  const Operation operation = TOLO_TRY(read_plan_operation(plan));
  TOLO_TRY(check_plan_expiry_at(plan, now));
  if (request.prefix)
    return refuse(ReasonCode::unsupported_operation,
                  "{} configures a target and installs no program, so --prefix {} means nothing to it",
                  display_operation(operation), *request.prefix);
  ResolvedTarget target = TOLO_TRY(check_plan_binding(descriptor, plan, request));
  TOLO_TRY(check_written_members(plan, operation));

  AppliedSetupFacts facts;
  // Starts as Backup, the variant's first alternative. Every case below must assign it or return,
  // because a case that did neither would be admitted as a backup.
  ApplyKind kind;
  switch (operation) {
    case Operation::install:
    case Operation::replace:
      kind = TOLO_TRY(admit_bundle_install(descriptor, plan, operation, request.bundle, facts));
      break;
    case Operation::backup: kind = apply_kind::Backup{}; break;
    case Operation::restore:
      // Both optionals end up set, since the type check has already required texts for a restore.
      // The choice of the newest slot, which apply_kind::Restore allows, is therefore not reached
      // from here.
      kind = apply_kind::Restore{TOLO_TRY(require_plan_string(plan, "backup_ref")),
                                 TOLO_TRY(require_plan_string(plan, "restore_target_digest"))};
      break;
    case Operation::remove: kind = TOLO_TRY(read_plan_end_states(descriptor, plan, request.bundle, facts)); break;
    case Operation::reset: kind = apply_kind::Reset{}; break;
    case Operation::patch_instruction_region:
      kind = apply_kind::PatchInstructionRegion{TOLO_TRY(read_instruction_members(descriptor, plan))};
      break;
    case Operation::detach_instruction_region:
      kind = apply_kind::DetachInstructionRegion{TOLO_TRY(read_instruction_members(descriptor, plan))};
      break;
    // An operation that read_plan_operation accepts but that has no case above ends here, so a new
    // operation needs a case of its own before it can be admitted.
    default:
      return refuse(ReasonCode::unsupported_operation, "{} is not declared by this provider",
                    display_operation(operation));
  }

  AdmittedPlan admitted;
  admitted.operation_id = TOLO_TRY(require_plan_string(plan, "operation_id"));
  // Copied into an owned string because the request holds only a view, which the admitted plan may
  // outlive.
  admitted.plan_digest = std::string(request.plan_digest);
  admitted.expected_target_digest = TOLO_TRY(require_plan_string(plan, "expected_target_digest"));
  admitted.target_scope = read_plan_target_scope(plan);
  // Stays at its defaults for a backup, restore, reset, plain remove or instruction change,
  // because only the bundle steps fill it.
  admitted.setup_facts = std::move(facts);
  admitted.plan = plan;
  admitted.kind = std::move(kind);
  admitted.operation = operation;
  admitted.target = std::move(target);
  return admitted;
}

// Reads the clock once on entry, so expiry is judged at the start of admission and not again while
// a bundle is being read.
ProtocolResult<AdmittedPlan> admit_configuration_plan(const HarnessDescriptor& descriptor, const json::Value& plan,
                                                      const AdmissionRequest& request) {
  return admit_configuration_plan_at(descriptor, plan, request, realtime_seconds());
}

}  // namespace tolo
