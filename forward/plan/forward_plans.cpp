/*
 * Works out the effects of a forward plan by deriving its changes against the target as it stands,
 * without admitting an operation. Both public functions go through dry_run, one with a checked
 * bundle and one with none. dry_run refuses on a foreign home, ambiguous ownership or an operation
 * that stands in the way, and gathers the recorded paths, written digests and completed record
 * that the derivation weighs. The resulting change set is turned into lines of text and then
 * dropped, so nothing of it is handed on to a later apply.
 */
#include "forward/plan/forward_plans.hpp"

#include <algorithm>

#include "forward/changes/change_set.hpp"
#include "forward/executor/unambiguous_ownership.hpp"
#include "forward/readers/active_operation.hpp"
#include "forward/readers/completed_ledger.hpp"
#include "forward/readers/transaction_journal.hpp"
#include "forward/request/refusal_cause.hpp"
#include "forward/store/forward_store.hpp"
#include "forward/store/store_set_aside.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/target_file_limits.hpp"
#include "home/native/foreign_home.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "model/identity_exclusions.hpp"
#include "provider-v3/src/bundle/validation.hpp"
#include "provider-v3/src/plan/bundle_plan.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo::forward {

namespace {

// A new plan while an install or replace set aside unfinished by recovery may have
// left keys no record names (set_aside_operation_note), or while the store
// holds another operation unfinished, its journal and transaction directory
// gone from under it: refused as its apply would be.
ProtocolResult<void> refuse_under_set_aside_operation(const HarnessDescriptor& descriptor,
                                                      const ResolvedTarget& target, std::string_view operation_id,
                                                      std::string_view operation) {
  auto root = open_plain_directory(target.canonical_path);
  if (!root) return std::unexpected(to_protocol_error(std::move(root).error()));
  // control is held to the end of the function, because both the set-aside note and the final
  // one-operation error look inside that directory.
  auto control = open_directory_held_or_at(root->get(), target.canonical_path, descriptor.control_directory);
  if (!control) {
    // Without a control directory there is no operation to stand in the way, so planning goes on.
    // Any other failure is returned, as a directory that cannot be opened must not pass for an
    // absent one.
    if (control.error().value() == ENOENT) return {};
    return std::unexpected(
        to_protocol_error(forward_error_at(control.error().value(), root->get(), descriptor.control_directory)));
  }
  const std::optional<RecordsDatabase> database = TOLO_TRY_PROTOCOL(open_forward_records_to_read(target));
  // Asked before the test for a missing store, with null passed in that case, so that an operation
  // set aside can refuse the plan even when there is no records database.
  const auto note = TOLO_TRY(set_aside_operation_note(descriptor, target, control->get(),
                                                      database ? &*database : nullptr, operation_id, "",
                                                      ", so no other forward operation is planned", operation));
  if (note) return refuse(ReasonCode::recovery_required, "{}", *note);
  if (!database) return {};
  auto active = load_active_operation(*database);
  if (!active) {
    // Named as the apply names it: a damaged store with what moves it
    // aside, a failed call with its path.
    ProtocolError error = name_damaged_store(to_protocol_error(std::move(active).error()), target);
    // Only an error that carries a cause is worded for the plan command; one without a cause is
    // returned as name_damaged_store left it.
    if (error.cause) return std::unexpected(name_refusal_cause(std::move(error), ForwardCommand::plan));
    return std::unexpected(std::move(error));
  }
  // Any active row refuses the plan, whatever its id. The control directory lets the message tell
  // whether cancelling is still open.
  if (*active) return std::unexpected(to_protocol_error(one_operation_at_a_time_error(**active, control->get())));
  return {};
}

// The checks a fresh operation passes before its changes are derived, and
// the derivation itself, reading every path afresh under the target.
ProtocolResult<ForwardChangeSet> dry_run(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                         const LoadedProviderState& state,
                                         const std::optional<ClaimedBundle>& bundle,
                                         std::optional<TargetScope> scope, std::string_view operation_id,
                                         std::string_view operation) {
  const std::string& root = target.canonical_path;
  TOLO_TRY(detect_foreign_home(descriptor, state, root, scope));
  // Holds a writer only when the state file is absent and the forward records prove which
  // operation wrote it. The derivation gets that writer below, since the state itself can no
  // longer say what was written.
  const std::optional<LostStateWriter> lost =
      TOLO_TRY(require_unambiguous_ownership(descriptor, state, target, bundle ? &bundle->claim : nullptr));
  const std::vector<std::string> recorded = TOLO_TRY(recorded_written_paths(descriptor, state, root, scope));
  const CompletedRecord completed = TOLO_TRY_PROTOCOL(read_completed_record(target, state));
  TOLO_TRY(refuse_under_set_aside_operation(descriptor, target, operation_id, operation));
  const EntryReader read = [&root](std::string_view path) { return read_file_stably(root, path); };
  const WrittenDigestSet written = TOLO_TRY_PROTOCOL(read_written_digests(descriptor, root, state));
  // A written path the state keeps no digest for is proved as written only
  // by the recorded target identity.
  bool written_paths_stand = false;
  // The tree is digested only when some recorded path lacks a written digest. With recorded paths
  // a and b and a digest for a alone, b makes the test true and the whole tree must match the
  // recorded identity. With digests for both, or with no current state, the flag stays false and
  // no tree is read.
  if (const ProviderState* current = state.current_state();
      current && std::any_of(recorded.begin(), recorded.end(),
                             [&](const std::string& path) { return !written.files.contains(path); }))
    written_paths_stand = TOLO_TRY_PROTOCOL(digest_directory_tree(target, recorded,
                                                                  target_identity_exclusions(descriptor))) ==
                          current->target_identity_digest;
  // The same operation planned again once recovery set it aside unfinished
  // and its plan was lost may find files already holding what it writes.
  const MadeBeforeProof made_before = [&]() -> Result<bool> {
    // Runs only when the derivation asks for the proof, and opens the directories anew because
    // those opened in refuse_under_set_aside_operation are local to that call.
    auto root_fd = open_plain_directory(target.canonical_path);
    if (!root_fd) return std::unexpected(std::move(root_fd).error());
    auto control = open_directory_held_or_at(root_fd->get(), target.canonical_path, descriptor.control_directory);
    if (!control) {
      // No control directory means no archive that could hold the earlier attempt, so the answer
      // is a plain false and not an error.
      if (control.error().value() == ENOENT) return false;
      return std::unexpected(forward_error_at(control.error().value(), root_fd->get(), descriptor.control_directory));
    }
    return planned_again_in_archive(control->get(), operation_id, operation);
  };
  ForwardChangeSet set = TOLO_TRY(derive_forward_changes(
      descriptor, root, read, state, bundle, recorded, completed.written_fields, scope, written, written_paths_stand,
      made_before, lost ? &*lost : nullptr, completed.created_hosts,
      TOLO_TRY_PROTOCOL(read_state_writer_records_lost(target, state))));
  // Asked only for a plan without a bundle, where files written whole may be left that nothing
  // proves to be the provider's.
  if (!bundle) set.context.whole_files_unproven = TOLO_TRY(whole_files_unproven(descriptor, state, target));
  return set;
}

}  // namespace

// claim must hold a value once read_named_bundle succeeds, because it is dereferenced right after.
// The derivation adds its refusals and the paths left as the user's; the lines on written files
// come from the bundle.
ProtocolResult<std::vector<std::string>> plan_forward_configuration(const HarnessDescriptor& descriptor,
                                                                    const ResolvedTarget& target,
                                                                    const LoadedProviderState& state,
                                                                    Operation operation,
                                                                    const std::optional<BundleClaim>& claim,
                                                                    std::optional<TargetScope> scope,
                                                                    std::string_view operation_id) {
  const CheckedBundle bundle = TOLO_TRY(read_named_bundle(descriptor, operation, claim, scope));
  const ForwardChangeSet set = TOLO_TRY(dry_run(descriptor, target, state, ClaimedBundle{*claim, bundle}, scope,
                                                operation_id, display_operation(operation)));
  std::vector<std::string> effects{"retain desired bytes until forward recovery completes; create no configuration backup"};
  // Built from the declared files and not from set.changes, so these lines do not tell which files
  // already hold the desired bytes.
  for (std::string& line : bundle_write_effects(bundle.files)) effects.push_back(std::move(line));
  for (const std::string& path : set.context.left_as_users) effects.push_back(left_as_users_effect(path));
  return effects;
}

ProtocolResult<std::vector<std::string>> plan_forward_withdrawal(const HarnessDescriptor& descriptor,
                                                                 const ResolvedTarget& target,
                                                                 const LoadedProviderState& state,
                                                                 std::optional<TargetScope> scope,
                                                                 std::string_view operation_id) {
  const ForwardChangeSet set = TOLO_TRY(dry_run(descriptor, target, state, std::nullopt, scope, operation_id,
                                                "remove"));
  std::vector<std::string> effects{"withdraw recorded configuration without creating a backup"};
  // after decides the wording. A file that also holds content the provider does not own keeps an
  // after value and is reported as retained in part; a change with no after value is reported as
  // the removal of the file.
  for (const ForwardChange& change : set.changes)
    effects.push_back(change.after
                          ? fmt::format("withdraw owned content and retain the remaining bytes at {}", change.path)
                          : fmt::format("remove the recorded file {}", change.path));
  for (const std::string& path : set.context.left_as_users) effects.push_back(left_as_users_effect(path));
  // The doubt does not refuse the removal: it adds a line, so the reader of the plan learns that
  // files written whole may remain.
  if (set.context.whole_files_unproven)
    effects.push_back(TOLO_TRY(whole_files_unproven_effect(descriptor, lossy_utf8(target.canonical_path))));
  return effects;
}

}  // namespace tolo::forward
