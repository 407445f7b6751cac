/*
 * Reads an approved plan, proves it is the one the caller named by digest, and hands it to the
 * engine its contents call for. A plan with a recovery_mode member goes to the forward engine, a
 * software operation to the software engine, and what is left is admitted and applied as a
 * configuration plan. The digest comparison comes before any of that routing, so no engine sees a
 * plan the caller did not name. Cancel and prepare are request flags, not plan contents, and a
 * route that does not offer one refuses it.
 */
#include "harness-runtime/src/wire/apply_operation.hpp"

#include <cerrno>

#include "forward/cancellation/cancellation.hpp"
#include "forward/executor/forward_run.hpp"
#include "forward/store/engine_view.hpp"
#include "harness-runtime/src/wire/not_carried.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/unicode.hpp"
#include "platform/json/reader.hpp"
#include "provider-v3/src/plan/admission.hpp"
#include "provider-v3/src/plan/expiry.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"
#include "provider-v3/src/plan/plan_member.hpp"
#include "backups/pool_location.hpp"
#include "setup-core/src/apply/configuration_apply.hpp"
#include "setup-core/src/journal/held_control_files.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "software/plan/cancellation.hpp"
#include "software/plan/plan_application.hpp"
#include "software/plan/plan_checks.hpp"
#include "storage/fs/bounded_read.hpp"

namespace tolo {

namespace {

// Why the plan file could not be read, in words for a person.
std::string plan_read_failure(const FileFailure& failure) {
  switch (failure.err) {
    case EINVAL:
    case EISDIR: return "it is not a regular file";
    // The ceiling quoted is the constant read_approved_plan passes to the reader, so the message
    // and the limit change together.
    case EFBIG: return fmt::format("it is larger than {} bytes", kMaxApprovedPlanBytes);
    default: return failure.cause;
  }
}

// The software engine's answer with the plan digest as its last member.
ProtocolResult<json::Value> run_software_plan(const HarnessDescriptor& descriptor, const request::ApplyOperation& r,
                                              const json::Value& plan, std::string_view digest) {
  const SoftwarePlanRequest request = TOLO_TRY(read_software_plan_request(plan, r.prefix, digest));
  if (r.cancel) {
    // The expiry must be present and well formed, but it is not compared with the clock here: a
    // time already past does not stop the cancel at this point.
    const std::string expiry = TOLO_TRY(require_plan_string(plan, "expires_at"));
    if (!parse_expiry_timestamp(expiry)) return refuse(ReasonCode::stale, "the plan expiry is malformed");
    // A cancel hands over only the number of artifacts given, where the apply below hands over the
    // artifacts themselves.
    json::Value cancelled = TOLO_TRY(
        cancel_software_operation(descriptor, *r.prefix, request, r.software_artifacts.size()));
    cancelled.as_object().push("plan_digest", std::string(digest));
    return cancelled;
  }
  json::Value answer =
      TOLO_TRY(apply_software_operation(descriptor, *r.prefix, request, r.software_artifacts, plan, r.target));
  answer.as_object().push("plan_digest", std::string(digest));
  return answer;
}

// Why a backup-path plan is not cancelled, and what takes it back in the
// state the target is in: recovery while its apply stands interrupted, the
// restore of the backup it took once it is applied, nothing when it is not.
// What cannot be read here leaves the general words.
std::string backup_path_cancel_way_out(const HarnessDescriptor& descriptor, std::string_view given_target,
                                       const json::Value& plan, std::string_view digest) {
  // Stands in when the plan has no string operation member, so the sentence still reads whole.
  std::string operation = "backup-path";
  if (const json::Value* member = plan.is_object() ? plan.find("operation") : nullptr; member && member->is_string())
    operation = member->as_string();
  std::string text = fmt::format("the {} plan {} takes a backup before its change, so it is never cancelled", operation,
                                 digest);
  // Each answer is wrapped here, so whichever state is found, the text opens with why there is no
  // cancel and ends by saying nothing changed.
  const auto told = [&](std::string_view state) {
    return fmt::format("{}: {}; this cancel changed nothing", text, state);
  };
  const auto general = [&] {
    return told("once applied, the restore of the backup it took puts the target back as it was before it");
  };
  auto location = locate_backup_pool_for_planning(descriptor, given_target);
  if (!location) return general();
  // The lossy form is for the printed commands only; the state file is looked up below by the
  // canonical path itself.
  const std::string target = lossy_utf8(location->target.canonical_path);
  // A read that failed says nothing of what stands: only the general words.
  // The journal and the state file are read beneath the control files held
  // from the root down for the rest of this answer.
  auto held = hold_control_files(*location);
  if (!held) return general();
  auto journal = read_journal_at(held->control_fd(), location->control_directory);
  if (!journal) return general();
  // The journal is asked before the state file: while this plan's own journal stands, recovery has
  // to come first, even if the state already names the plan. A journal left by another plan does
  // not match the digest and falls through to the state.
  if (*journal && (*journal)->plan_digest == digest && (*journal)->backup_ref) {
    const Journal& found = **journal;
    // In the prepared phase recovery alone puts the target back. In any later phase recovery only
    // ends the change, so undoing it takes a second command, the restore of the journal's backup.
    if (found.phase == JournalPhase::prepared)
      return told(fmt::format("its apply was interrupted, and recover-operation --target {} --json puts the target "
                              "back as it was before it",
                              target));
    return told(fmt::format("its apply was interrupted once its change was made: recover-operation --target {} --json "
                            "ends it, and restore --backup {} --target {} then puts the target back as it was before "
                            "it",
                            target, *found.backup_ref, target));
  }
  auto state = read_provider_state(descriptor, location->target.canonical_path);
  if (!state) return general();
  const ProviderState* recorded = state->current_state();
  // The state is compared by one plan digest, that of the last change. If plan A is applied and
  // then plan B, a cancel of A no longer matches and gets the closing answer, which points to the
  // list of backups.
  if (recorded && recorded->provider_plan_digest == digest && recorded->backup_ref)
    return told(fmt::format("it was applied, and restore --backup {} --target {} puts the target back as it was "
                            "before it, from the backup it took",
                            *recorded->backup_ref, target));
  return told(fmt::format("no apply of it is unfinished here, nor is it the last change applied: a plan never applied "
                          "changes nothing, and backups --target {} lists the backups taken before each change, which "
                          "restore --backup <ref> --target {} puts back",
                          target, target));
}

}  // namespace

ProtocolResult<json::Value> read_approved_plan(std::string_view path) {
  auto bytes = read_bounded_regular_file(path, kMaxApprovedPlanBytes);
  if (!bytes) {
    auto refused = refuse(ReasonCode::provider_unavailable, "the approved plan at {} cannot be read: {}", path,
                          plan_read_failure(bytes.error()));
    if (!bytes.error().seen) refused.error().failed_call = {bytes.error().err};
    return refused;
  }
  // Duplicate members are refused because the digest and the later lookups must agree on one value
  // for each name; with two operation members, what was approved and what runs could differ.
  const json::ReadOptions options{
      .max_bytes = kMaxApprovedPlanBytes, .max_depth = 128, .duplicates = json::Duplicates::Refuse};
  auto plan = json::read(*bytes, options);
  if (!plan) return refuse(ReasonCode::provider_unavailable, "the approved plan is not JSON: {}", plan.error().display());
  return std::move(*plan);
}

ProtocolResult<json::Value> run_apply_operation(const HarnessDescriptor& descriptor,
                                                const request::ApplyOperation& r) {
  const json::Value plan = TOLO_TRY(read_approved_plan(r.plan));
  const DigestText digest = TOLO_TRY(digest_plan_object(plan));
  // From here on the computed digest and the requested one are equal, so passing either to an
  // engine means the same plan.
  if (digest != r.plan_digest)
    return refuse(ReasonCode::digest_mismatch, "the approved plan artifact has another digest; no effect was made");

  // Only the presence of the member decides, not its value, and it is tested before the operation
  // is read, so a forward plan never reaches the software or configuration routes.
  if (plan.is_object() && plan.find("recovery_mode")) {
    if (r.prefix || !r.software_artifacts.empty())
      return refuse(ReasonCode::unsupported_operation, "forward configuration takes no software artifacts or prefix");
    // Cancel is tested before prepare, so a request carrying both cancels.
    if (r.cancel)
      return forward::cancel_forward_operation(descriptor, r.target, plan, digest, r.provider_release_digest, r.bundle);
    if (r.prepare)
      return forward::run_forward_preparation(descriptor, r.target, plan, digest, r.provider_release_digest, r.bundle);
    return forward::run_forward_apply(descriptor, r.target, plan, digest, r.provider_release_digest, r.bundle);
  }

  if (r.prepare)
    return refuse(ReasonCode::unsupported_operation, "preparation requires explicit forward configuration");
  const Operation operation = TOLO_TRY(read_plan_operation(plan));
  if (is_software_operation(operation)) {
    if (r.bundle)
      return refuse(ReasonCode::unsupported_operation, "software operations take no configuration bundle");
    // The header check runs ahead of the cancel as well as the apply, since run_software_plan
    // chooses between them only afterwards.
    TOLO_TRY(check_software_plan_header(descriptor, r.target, r.provider_release_digest, plan));
    return run_software_plan(descriptor, r, plan, digest);
  }

  // The target is read here only to word the refusal. A read that fails gives more general advice
  // and does not replace the refusal with another error.
  if (r.cancel)
    return refuse(ReasonCode::unsupported_operation,
                  "cancellation requires an forward configuration, software update or removal plan; {}",
                  backup_path_cancel_way_out(descriptor, r.target, plan, digest));
  const AdmissionRequest admission{
      .target = r.target,
      .plan_digest = digest,
      .provider_release_digest = r.provider_release_digest,
      .bundle = r.bundle,
      .prefix = r.prefix,
  };
  // The apply takes the admitted plan, not the raw JSON, so a refusal at admission returns before
  // the target is changed.
  const AdmittedPlan admitted = TOLO_TRY(admit_configuration_plan(descriptor, plan, admission));
  return apply_configuration_plan(descriptor, admitted, forward::engine_view(descriptor));
}

}  // namespace tolo
