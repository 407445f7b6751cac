#include "forward/executor/fresh_admission.hpp"

#include "forward/admission/admission.hpp"
#include "forward/changes/change_set.hpp"
#include "forward/executor/unambiguous_ownership.hpp"
#include "forward/readers/operation_row.hpp"
#include "forward/readers/transaction_journal.hpp"
#include "forward/records/context_records.hpp"
#include "forward/store/store_set_aside.hpp"
#include "home/config_edit/structured_edit.hpp"
#include "home/native/foreign_home.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/identity_exclusions.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/bundle/validation.hpp"
#include "provider-v3/src/plan/expiry.hpp"
#include "provider-v3/src/plan/scope_binding.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo::forward {

namespace {

// The mismatch refusal of a target whose digest is not the plan's, naming
// the first recorded path that stands in the way as a link (or beneath
// one) when one does: that alone changes the digest, and moving it back is
// all the same plan needs.
ProtocolError target_changed(std::string_view root, const std::vector<std::string>& recorded) {
  ProtocolError refusal = forward_plan_mismatch_error();
  for (const std::string& path : recorded) {
    auto read = read_file_stably(root, path);
    if (!read && read.error().cause && read.error().cause->kind == NamedCause::Kind::in_the_way) {
      refusal.cause = std::move(read.error().cause);
      return refusal;
    }
  }
  return forward_plan_mismatch_error(fmt::format(
      "{} no longer has the identity this plan was made against: the files this provider recorded writing there, or "
      "its record of them, changed since it was planned; no effect was made; plan the operation again against the "
      "target as it stands, and apply that plan",
      lossy_utf8(root)));
}

}  // namespace

ProtocolResult<FreshAdmission> admit_fresh_operation(const HarnessDescriptor& descriptor, const ForwardStore& store,
                                                     const ForwardRequest& request, const json::Value& plan,
                                                     const std::optional<BundleClaim>& claim,
                                                     std::optional<TargetScope> scope, bool prepare,
                                                     ProviderRecords& records) {
  const std::string& root = request.target.canonical_path;
  // An install recovery set aside unfinished comes before any other, which
  // is refused before anything of it is read.
  if (auto note = TOLO_TRY(set_aside_operation_note(descriptor, request.target, store.control_fd(),
                                                    &store.database(), request.operation_id, request.plan_digest,
                                                    ", so no other forward operation was admitted",
                                                    request.operation))) {
    ProviderError error = forward_configuration_changed_error();
    error.add(std::move(*note));
    return std::unexpected(to_protocol_error(std::move(error)));
  }
  // An operation admitted before its plan expired, whose journal recovery
  // kept with a store it set aside, is finished as the store would have
  // finished it: past the expiry.
  if (auto unexpired = check_plan_expiry(plan); !unexpired &&
      !TOLO_TRY_PROTOCOL(journal_kept_in_archive(store.control_fd(), request.operation_id, request.plan_digest)))
    return std::unexpected(std::move(unexpired).error());
  std::optional<CheckedBundle> bundle;
  if (claim) bundle = TOLO_TRY(read_and_check_bundle(descriptor, *claim, RequestedScope::of(scope)));
  const LoadedProviderState& state = *TOLO_TRY_PROTOCOL(records.state());
  TOLO_TRY(check_plan_scope_binding(descriptor, state, root, scope));
  TOLO_TRY(detect_foreign_home(descriptor, state, root, scope));
  const std::optional<LostStateWriter> lost =
      TOLO_TRY(require_unambiguous_ownership(descriptor, state, request.target, claim ? &*claim : nullptr,
                                             &store.database()));
  const std::vector<std::string> recorded = TOLO_TRY(recorded_written_paths(descriptor, state, root, scope));
  const DigestText digest =
      TOLO_TRY_PROTOCOL(digest_directory_tree(request.target, recorded, target_identity_exclusions(descriptor)));
  // An install or replace recovery set aside unfinished may itself have
  // changed the files its plan was bound to; its same plan goes on from them
  // as they stand, each change derived afresh under the rules below.
  if (digest != request.expected_target_digest) {
    const bool set_aside =
        TOLO_TRY_PROTOCOL(journal_kept_in_archive(store.control_fd(), request.operation_id, request.plan_digest, true));
    ProtocolError refusal = target_changed(root, recorded);
    // Past an entry in the way nothing goes on.
    if (!set_aside || request.operation == "remove" || refusal.cause) {
      // A remove recovery set aside unfinished changed the files its plan
      // was bound to: planning anew starts from them as they stand.
      if (!refusal.cause && set_aside) {
        refusal = forward_plan_mismatch_error();
        refusal.add(fmt::format("forward operation {} had changed files of the target when recovery moved its "
                                "forward store aside, so its plan no longer matches them",
                                lossy_utf8(request.operation_id)));
        refusal.set_way_out(remove_planned_anew_way_out());
      }
      return std::unexpected(std::move(refusal));
    }
  }

  std::optional<ClaimedBundle> claimed;
  if (bundle) claimed.emplace(ClaimedBundle{*claim, *bundle});
  // That very plan kept, or the same operation planned again once its plan
  // was lost.
  const MadeBeforeProof made_before = [&store, &request]() -> Result<bool> {
    if (TOLO_TRY(journal_kept_in_archive(store.control_fd(), request.operation_id, request.plan_digest))) return true;
    return planned_again_in_archive(store.control_fd(), request.operation_id, request.operation);
  };
  ForwardChangeSet set =
      TOLO_TRY(compute_forward_changes(descriptor, store, claimed, state, *TOLO_TRY_PROTOCOL(records.digests()),
                                       recorded, scope, digest, made_before,
                                       lost ? &*lost : nullptr));
  if (!claim)
    set.context.whole_files_unproven =
        TOLO_TRY(whole_files_unproven(descriptor, state, request.target, &store.database()));
  const json::Value context = context_to_json(set.context);
  if (prepare) return FreshAdmission{TOLO_TRY_PROTOCOL(admit_forward_operation(store, request, context, set.changes)), {}};
  TOLO_TRY_PROTOCOL(run_forward_admission_transaction(store, request, context, set.changes, kPhaseApplying));
  return FreshAdmission{std::nullopt, std::move(set.changes)};
}

}  // namespace tolo::forward
