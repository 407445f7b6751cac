/*
 * Takes one forward plan to its answer, picking up wherever the store says its operation stands.
 * The plan is checked first, then the store is opened, and the operation's stored state decides
 * whether it is admitted afresh, prepared, resumed, answered from its stored outcome or refused.
 * Applying runs in a fixed order: converge the recorded changes, record completion, converge what
 * completion appended, then close the operation. The stored state is read again between steps, so
 * a run that stopped partway is continued by calling with the same plan. The provider's records
 * are shared by reference through the whole run.
 */
#include "forward/executor/forward_run.hpp"

#include <set>

#include "forward/admission/admission.hpp"
#include "forward/admission/operation_state.hpp"
#include "forward/completion/completion.hpp"
#include "forward/executor/change_convergence.hpp"
#include "forward/executor/edited_file_refit.hpp"
#include "forward/executor/fresh_admission.hpp"
#include "forward/preparation/preparation.hpp"
#include "forward/readers/transaction_journal.hpp"
#include "forward/records/context_records.hpp"
#include "forward/request/bound_plan_check.hpp"
#include "forward/request/refusal_cause.hpp"
#include "forward/store/orphaned_leftovers.hpp"
#include "forward/store/store_set_aside.hpp"
#include "home/config_edit/structured_edit.hpp"
#include "home/written_fields/written_fields.hpp"
#include "provider-v3/src/bundle/validation.hpp"
#include "provider-v3/src/plan/plan_member.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/stable_read.hpp"

namespace tolo::forward {

namespace {

ProtocolError cancelled_error() {
  return ProtocolError::coded(ReasonCode::stale, "the exact forward configuration operation was cancelled");
}

// An applying operation resumes only over the provider state file and the
// ledger its admission observed: completion will write both.
ProtocolResult<void> require_owned_state_unchanged(const HarnessDescriptor& descriptor, const ForwardStore& store,
                                                   const json::Value& context_value) {
  // A stored context that cannot be decoded gets the same mismatch refusal as a changed file,
  // since without it there is nothing to compare against.
  auto context = context_from_json(context_value);
  if (!context) return plan_mismatch();
  const Observation state = TOLO_TRY_PROTOCOL(observe_target_entry(store, descriptor.state_file));
  if (!observations_equal(state, context->state_before)) return plan_mismatch();
  const std::string ledger_path = join_path(descriptor.control_directory, kWrittenFieldsName);
  const Observation ledger = TOLO_TRY_PROTOCOL(observe_target_entry(store, ledger_path));
  if (!observations_equal(ledger, context->ledger_before)) return plan_mismatch();
  return {};
}

// An admitted operation carried to its end: applying, converged, finishing,
// converged again with the ledger and the state file, completed.
// `admitted`: the changes this run has just admitted, whose images then need
// no reading back from the store.
ProtocolResult<json::Value> apply_admitted_operation(const HarnessDescriptor& descriptor, const ForwardStore& store,
                                                     const ForwardRequest& request, const json::Value& plan,
                                                     const ForwardChanges* admitted,
                                                     const std::optional<BundleClaim>& claim, ProviderRecords& records) {
  using Kind = ForwardOperationState::Kind;
  // `state` is only a snapshot. Each step below that moves the operation on changes the store, so
  // it is read again before the next decision.
  ForwardOperationState state = TOLO_TRY_PROTOCOL(read_forward_operation_state(store, request));
  // A prepared operation has changed nothing yet: a file the user edited
  // since is taken as it stands before the operation goes on.
  if (!admitted && state.kind == Kind::prepared)
    TOLO_TRY(refit_edited_files(descriptor, store, request, claim, read_plan_target_scope(plan), false, records));
  // The refit above has to come first, while the operation still counts as having changed nothing.
  // After this a prepared operation is applying, so it also passes through the checks for that
  // state below.
  if (state.kind == Kind::prepared) TOLO_TRY_PROTOCOL(advance_prepared_to_applying(store, request));
  state = TOLO_TRY_PROTOCOL(read_forward_operation_state(store, request));
  // This comes before the refit and convergence, so a changed state file or ledger stops the run
  // before either acts. A finishing operation is exempt: its own changes include those two files,
  // so they may rightly differ from what admission saw.
  if (state.kind == Kind::applying) TOLO_TRY(require_owned_state_unchanged(descriptor, store, state.context));
  if (!admitted && (state.kind == Kind::applying || state.kind == Kind::finishing))
    TOLO_TRY(refit_edited_files(descriptor, store, request, claim, read_plan_target_scope(plan),
                                state.kind == Kind::finishing, records));
  // Starts at change 0, so a resumed operation goes through its whole list again. The result is
  // kept as the starting point for the second pass: with five changes converged here, that pass
  // begins at index 5 and handles 5 and 6, the ledger and the state file.
  const std::size_t converged = TOLO_TRY_PROTOCOL(converge_forward_operation(store, request, 0, admitted));
  state = TOLO_TRY_PROTOCOL(read_forward_operation_state(store, request));
  // An operation resumed as finishing skips this block: its appended changes were already in the
  // list the first pass went through, and completing it again would record them twice.
  if (state.kind == Kind::applying) {
    TOLO_TRY(complete_forward_configuration(descriptor, store, request, state.context, plan,
                                            TOLO_TRY_PROTOCOL(records.state())->current_state()));
    // The changes just converged and verified were proved again before
    // finishing; the two finishing appended remain.
    TOLO_TRY_PROTOCOL(converge_forward_operation(store, request, converged));
  }
  // Only an operation recovery kept the journal of may have found a host
  // it contributes to, planned against no file, already made by itself.
  std::set<std::string, std::less<>> planned_absent;
  if (claim && TOLO_TRY_PROTOCOL(journal_kept_in_archive(store.control_fd(), request.operation_id,
                                                         request.plan_digest))) {
    // The bundle is read and checked again because admission does not hand its copy on, and a
    // resumed run never had one. It must therefore stay readable until the operation completes: a
    // failure here returns with the operation still open.
    const CheckedBundle bundle =
        TOLO_TRY(read_and_check_bundle(descriptor, *claim, RequestedScope::of(read_plan_target_scope(plan))));
    for (const bundle::BundleFile& file : bundle.manifest.files)
      if (file.contribution && file.contribution->host_digest.is_null()) planned_absent.insert(file.path);
  }
  // The set is empty unless the block above filled it, so an ordinary operation completes with no
  // host excused.
  return TOLO_TRY_PROTOCOL(complete_forward_operation(store, request, planned_absent));
}

// Decides by the stored state together with `prepare`. Cases that leave the switch go on to
// admission or to applying; the others answer or refuse at once.
ProtocolResult<json::Value> run_in_store(const HarnessDescriptor& descriptor, const ForwardStore& store,
                                         const ForwardRequest& request, const json::Value& plan,
                                         const std::optional<BundleClaim>& claim, bool prepare,
                                         ProviderRecords& records) {
  const std::optional<TargetScope> scope = read_plan_target_scope(plan);
  ForwardOperationState state = TOLO_TRY_PROTOCOL(read_forward_operation_state(store, request));
  using Kind = ForwardOperationState::Kind;
  switch (state.kind) {
    case Kind::none: break;
    case Kind::prepared:
      if (prepare) {
        auto prepared = prepare_forward_configuration(store, request);
        // The edited file is named before the conversion, because `name_edited_entry` works on the
        // provider's error and not on the protocol's.
        if (!prepared) return std::unexpected(to_protocol_error(name_edited_entry(std::move(prepared).error(), store, request)));
        return std::move(*prepared);
      }
      break;
    case Kind::applying:
    case Kind::finishing:
      // Changes may already have reached the target, so the operation can no longer be answered as
      // merely staged.
      if (prepare) return plan_mismatch();
      break;
    // Repeating a finished plan, with or without `prepare`, returns the stored outcome and does no
    // work on the target.
    case Kind::completed: return std::move(state.outcome);
    case Kind::cancelled: return std::unexpected(cancelled_error());
  }
  state = TOLO_TRY_PROTOCOL(read_forward_operation_state(store, request));
  if (state.kind == Kind::none) {
    FreshAdmission fresh =
        TOLO_TRY(admit_fresh_operation(descriptor, store, request, plan, claim, scope, prepare, records));
    // Set when `prepare` was asked for. Returning here is what keeps a preparation from going on
    // to apply.
    if (fresh.prepared) return std::move(*fresh.prepared);
    // Passing the changes does more than spare reading images back: a non-null pointer also skips
    // both refits, which fresh changes don't need, having just been computed over the files as
    // they stand.
    return apply_admitted_operation(descriptor, store, request, plan, &fresh.changes, claim, records);
  }
  // The null pointer marks a resumed operation, whose files may have been edited since its changes
  // were recorded.
  return apply_admitted_operation(descriptor, store, request, plan, nullptr, claim, records);
}

}  // namespace

ProtocolResult<json::Value> run_forward_configuration(const HarnessDescriptor& descriptor, std::string_view target,
                                                      const json::Value& plan, std::string_view plan_digest,
                                                      std::string_view provider_release_digest,
                                                      const std::optional<BundleClaim>& claim, bool prepare) {
  const ForwardCommand command = prepare ? ForwardCommand::prepare : ForwardCommand::apply;
  const auto named = [command](ProtocolError error) {
    return std::unexpected(name_refusal_cause(std::move(error), command));
  };
  // Checked before the store is opened, so a plan that is not bound to this provider is refused
  // without touching it. The store is then opened for the target this check returns, not for the
  // raw argument.
  const ForwardRequest request =
      TOLO_TRY(check_forward_plan(descriptor, target, plan, plan_digest, provider_release_digest, claim));
  auto store = open_forward_store(request.target, descriptor.control_directory);
  if (!store) return named(to_protocol_error(std::move(store).error()));
  // Read once, when first needed, by whatever in the run decides by them.
  ProviderRecords records(descriptor, request.target.canonical_path);
  auto answer = run_in_store(descriptor, *store, request, plan, claim, prepare, records);
  if (!answer) {
    // What stopped it, when it was named; else leftovers no operation holds
    // may be what did.
    ProtocolError error = name_damaged_store(std::move(answer).error(), request.target);
    // A cause already found is kept, and the search for leftovers runs only for a refusal that has
    // none. That search needs the store, which is still open here.
    if (error.cause) return named(std::move(error));
    return std::unexpected(name_orphaned_leftovers(std::move(error), *store, request.target));
  }
  return answer;
}

ProtocolResult<json::Value> run_forward_preparation(const HarnessDescriptor& descriptor, std::string_view target,
                                                    const json::Value& plan, std::string_view plan_digest,
                                                    std::string_view provider_release_digest,
                                                    const std::optional<BundleClaim>& claim) {
  return run_forward_configuration(descriptor, target, plan, plan_digest, provider_release_digest, claim, true);
}

ProtocolResult<json::Value> run_forward_apply(const HarnessDescriptor& descriptor, std::string_view target,
                                              const json::Value& plan, std::string_view plan_digest,
                                              std::string_view provider_release_digest,
                                              const std::optional<BundleClaim>& claim) {
  return run_forward_configuration(descriptor, target, plan, plan_digest, provider_release_digest, claim, false);
}

}  // namespace tolo::forward
