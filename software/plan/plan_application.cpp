#include "software/plan/plan_application.hpp"

#include <sys/stat.h>

#include "home/release_catalog/release_catalog.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/plan/expiry.hpp"
#include "provider-v3/src/plan/plan_member.hpp"
#include "software/admission/operation_admission.hpp"
#include "software/admission/prefix_creation.hpp"
#include "software/admission/pending_way_out.hpp"
#include "software/admission/prefix_lock.hpp"
#include "software/install/installation.hpp"
#include "software/install/removal.hpp"
#include "software/install/resume.hpp"
#include "software/listing/installed_versions.hpp"
#include "software/observation/tree_observation.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/prefix_paths.hpp"
#include "software/prefix/set_aside.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/operation_rows.hpp"
#include "software/rollback/version_rollback.hpp"
#include "software/store/software_store.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {

namespace {

using State = RecordedOperationState::Kind;

bool prefix_is_absent(std::string_view prefix) {
  struct stat st {};
  return ::lstat(std::string(prefix).c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

ProtocolResult<SoftwarePlanRequest> read_software_plan_request(const json::Value& plan,
                                                               const std::optional<std::string>& prefix,
                                                               std::string_view plan_digest) {
  SoftwarePlanRequest request;
  request.operation = TOLO_TRY(read_plan_operation(plan));
  request.software_prefix = TOLO_TRY(require_plan_string(plan, "software_prefix"));
  request.software_version = TOLO_TRY(require_plan_string(plan, "software_version"));
  request.operation_id = TOLO_TRY(require_plan_string(plan, "operation_id"));
  request.expected_software_digest = TOLO_TRY(require_plan_string(plan, "expected_software_digest"));
  if (!prefix)
    return refuse(ReasonCode::provider_unavailable,
                  "{} installs a program, which lives under --prefix, not under --target; name an absolute --prefix",
                  display_operation(request.operation));
  if (!paths_equal(*prefix, request.software_prefix))
    return refuse(ReasonCode::stale, "this plan is bound to --prefix {}; --prefix {} is a different resource; no effect was made",
                  request.software_prefix, *prefix);
  request.artifacts = TOLO_TRY(read_software_artifacts(plan));
  request.plan_digest = std::string(plan_digest);
  return request;
}

Result<Intent> build_software_intent(std::string_view operation_id, std::string_view plan_digest,
                                     const AgentRelease& release, IntentKind kind) {
  Intent intent{operation::Binding{std::string(operation_id), std::string(plan_digest)}, std::string(release.command),
                std::string(release.version), kind};
  TOLO_TRY_VOID(validate_operation_binding(intent.binding));
  if (!is_plain_name(intent.command) || !is_plain_name(intent.version))
    return std::unexpected(make_software_record_error());
  return intent;
}

ProtocolResult<json::Value> build_software_operation_response(std::string_view prefix, const AgentRelease& release,
                                                              Operation operation, const Outcome& outcome) {
  if (outcome.kind == Outcome::Kind::cancelled)
    return refuse(ReasonCode::stale, "this exact software request was cancelled; no effect was made");
  json::Object answer;
  answer.push("state", "verified");
  answer.push("recovered", json::Array{});
  answer.push("operation", display_operation(operation));
  answer.push("command", release.command);
  answer.push("version", release.version);
  if (outcome.kind == Outcome::Kind::installed) {
    const std::string entry_point = fmt::format("bin/{}", release.command);
    answer.push("entry_point", entry_point);
    answer.push("executable", lossy_utf8(join_path(prefix, entry_point)));
    answer.push("files", outcome.files);
  } else {
    answer.push("removed", outcome.removed);
  }
  if (outcome.set_aside) answer.push("set_aside", lossy_utf8(join_path(prefix, *outcome.set_aside)));
  return json::Value(std::move(answer));
}

namespace {

// What a refused apply leaves behind, for the step it names next.
enum class Left {
  recorded,  // the operation stays recorded: the same plan carries it on or answers it
  nothing,   // nothing of it is recorded: a new plan starts it afresh
  unknown,   // refused before its store could be read under the prefix lock
};

// A refusal that names a write the prefix refused says what to do once the
// owner has put that right; one that names a change of the prefix since the
// admission, what to do with the prefix as it now is; one that names a link
// where the prefix keeps a directory, what to do once it is moved away.
// `left` is none for a refusal that did not come from the prefix, or came
// from it before anything was recorded.
ProtocolError with_next_step(ProtocolError error, std::optional<Left> left) {
  if (!error.reason || error.way_out) return error;
  // Refused before the prefix was looked at or while nothing of the
  // operation was decided: a call that failed on the way (reading the
  // target's records, walking the prefix) changed nothing.
  if (!left) {
    add_run_again(error);
    return error;
  }
  const auto way_out = [&](std::string_view text) { error.way_out = Clause{std::string(text)}; };
  if (error.mark == FailureMark::prefix_changed_outside) {
    if (*left == Left::nothing) way_out("nothing is pending; plan and apply it again");
    if (*left == Left::recorded)
      way_out("the operation stays recorded: once what changed is as it was, applying the same plan again finishes "
              "it");
    return error;
  }
  if (names_link_in_prefix(error.mark)) {
    // Nothing follows the link, so nothing of the user's beyond it changed;
    // once it is gone the prefix is what the operation (or a new plan)
    // expects.
    switch (*left) {
      case Left::recorded:
        // The operation was admitted with the bin directory the link now
        // leads to, and finishes only in that one.
        if (error.cause && error.cause->path.ends_with("/bin"))
          way_out("the operation stays recorded: put the directory it leads to back in its place (in place of the "
                  "link), then apply the same plan again");
        else
          way_out("the operation stays recorded: move it out of the prefix, then apply the same plan again");
        break;
      case Left::nothing: way_out("nothing is pending: move it out of the prefix, then plan and apply it again"); break;
      case Left::unknown:
        way_out("move it out of the prefix, then apply the same plan again, or plan and apply anew if it answers that "
                "the software prefix changed");
        break;
    }
    return error;
  }
  if (!names_refused_write(error.failure)) return error;
  switch (*left) {
    case Left::recorded: way_out("once that is put right, applying the same plan again finishes the operation"); break;
    case Left::nothing: way_out("nothing is pending; once that is put right, plan and apply it again"); break;
    case Left::unknown:
      // Whether an earlier run left the operation recorded is not known: if
      // it did, only the same plan carries it on; if not, the same plan
      // still fits unless the prefix changed meanwhile.
      way_out("once that is put right, apply the same plan again, or plan and apply anew if it answers that the "
              "software prefix changed");
      break;
  }
  return error;
}

// What the request's operation has left recorded after the failure its
// apply answers.
Left left_recorded(const SoftwarePrefix& locked, const Intent& intent) {
  auto row = load_recorded_software_operation(locked, intent);
  if (!row) return Left::unknown;
  return *row ? Left::recorded : Left::nothing;
}

// Before a new plan's admission: a rollback that stopped and is not to be
// finished (its version's tree no longer matches its receipt) is ended, so
// that it holds up no plan, this one included. The plan's digest was found
// to be the prefix's before; gives the digest the admission compares the
// prefix with: the plan's, or the prefix's own once the ending changed it.
Result<std::string> end_rollback_before_admission(const SoftwarePrefix& locked, std::string_view command,
                                                  std::string expected) {
  UniqueFd root = TOLO_TRY(reopen_locked_prefix(locked));
  if (!TOLO_TRY(rollback_to_end(root.get(), command))) return expected;
  // Refused as the admission would refuse it, but before anything changes,
  // so that the same plan still fits; worded as for a recorded operation,
  // since the stopped rollback is.
  TOLO_TRY_VOID(check_set_aside_place(root.get(), locked.path, true));
  TOLO_TRY(end_stopped_rollback(locked.at(), command));
  return TOLO_TRY(observe_held_prefix_digest(locked.fd(), kPrefixControlName)).digest;
}

// The apply. For a refusal raised by the prefix's lock, store or drivers,
// `left` says what the refusal leaves recorded; it is none while the plan,
// the target and the artifact are checked. `held` gets the prefix the lock
// held, for what a refusal names after the lock is let go.
ProtocolResult<json::Value> apply_operation(const HarnessDescriptor& descriptor, std::string_view prefix,
                                            const SoftwarePlanRequest& request, std::span<const std::string> artifacts,
                                            const json::Value& plan, std::string_view target,
                                            std::optional<Left>& left, std::optional<UniqueFd>& held) {
  const AgentRelease release = TOLO_TRY(select_release_version(*descriptor.release_catalog, request.software_version));
  IntentKind kind = IntentKind::install;
  switch (request.operation) {
    case Operation::software_install: kind = IntentKind::install; break;
    case Operation::software_update: kind = IntentKind::update; break;
    case Operation::software_remove: kind = IntentKind::remove; break;
    default: return refuse(ReasonCode::unsupported_operation, "not a software operation");
  }
  if (kind == IntentKind::remove) TOLO_TRY(check_removal_artifacts(request, artifacts));
  const Intent intent =
      TOLO_TRY_PROTOCOL(build_software_intent(request.operation_id, request.plan_digest, release, kind));
  auto answer = [&](const Outcome& outcome) {
    return build_software_operation_response(prefix, release, request.operation, outcome);
  };

  // Nothing reads the store without the prefix lock: a writer that holds it
  // must never meet a reader in the store. Where there is no store yet the
  // operation cannot be recorded, so the plan's checks run first, and their
  // refusal locks and creates nothing.
  const bool absent = prefix_is_absent(prefix);
  std::optional<PrefixCreation> creation;
  bool store_may_exist = true;
  if (absent) {
    creation = TOLO_TRY_PROTOCOL(begin_prefix_creation(prefix));
    TOLO_TRY_PROTOCOL(check_prefix_still_absent(*creation));
    auto staging = open_staging_directory(*creation);
    store_may_exist = !staging || (*staging && software_store_may_exist((*staging)->get()));
  } else if (auto opened = open_absolute_directory(prefix)) {
    store_may_exist = software_store_may_exist(opened->get());
  }
  std::optional<CheckedArtifact> checked;
  if (!store_may_exist) {
    TOLO_TRY(check_software_target_scope(descriptor, plan, target));
    if (kind != IntentKind::remove) checked = TOLO_TRY(check_software_artifacts(release, request, artifacts));
    TOLO_TRY(check_prefix_unchanged(prefix, request.expected_software_digest));
  }

  // Under the lock, with the store held until the end, everything is decided
  // (again): an ended operation is answered, a new one checked and admitted.
  left = store_may_exist ? Left::unknown : Left::nothing;
  SoftwarePrefix locked = absent ? TOLO_TRY_PROTOCOL(create_and_lock_staging_directory(*creation))
                                 : TOLO_TRY_PROTOCOL(lock_software_prefix(prefix));
  if (!absent)
    if (auto copy = duplicate_held(locked.fd())) held = std::move(*copy);
  // Set once the operation is admitted or being admitted.
  bool admitted = false;
  // Set while a stopped rollback is ended before the admission: a refusal
  // then leaves it recorded, and the same plan fits the prefix unless the
  // ending had changed it already (`left` unknown says both).
  bool ending_rollback = false;
  ProtocolResult<json::Value> answered = [&]() -> ProtocolResult<json::Value> {
    const RecordedOperationState state = TOLO_TRY_PROTOCOL(find_recorded_software_operation(locked, intent));
    if (state.kind == State::ended) return answer(*state.outcome);
    admitted = state.kind == State::active;
    if (state.kind == State::unrecorded) {
      left.reset();
      TOLO_TRY(check_software_target_scope(descriptor, plan, target));
      // A prefix being created is still absent at its path; one that was
      // there is looked at beneath the held directory.
      if (absent)
        TOLO_TRY(check_prefix_unchanged(prefix, request.expected_software_digest));
      else
        TOLO_TRY(check_prefix_unchanged(locked.at(), request.expected_software_digest));
      if (kind == IntentKind::remove)
        TOLO_TRY(check_removal_artifacts(request, artifacts));
      else if (!checked)
        checked = TOLO_TRY(check_software_artifacts(release, request, artifacts));
      if (kind == IntentKind::update) {
        const InstalledVersions installed = list_installed_versions(locked.at(), release.command);
        if (installed.unlisted)
          return refuse(ReasonCode::provider_unavailable, "cannot list {}; nothing is pending; {}the same command can "
                        "be run again", installed.unlisted->text(), once_put_right(installed.unlisted->err));
        if (installed.versions.empty())
          return refuse(ReasonCode::provider_unavailable,
                        "there is no installed software to update; use software_install");
      }
      std::string expected = request.expected_software_digest;
      if (!absent) {
        left = Left::unknown;
        ending_rollback = true;
        expected = TOLO_TRY_PROTOCOL(end_rollback_before_admission(locked, release.command, std::move(expected)));
        ending_rollback = false;
      }
      left = Left::nothing;
      admitted = true;
      if (absent) {
        TOLO_TRY_PROTOCOL(admit_staged_operation(*creation, locked, intent, release));
      } else {
        TOLO_TRY_PROTOCOL(admit_software_operation(locked, intent, release, expected, std::nullopt));
      }
    }

    if (absent) TOLO_TRY_PROTOCOL(publish_staged_prefix(*creation, locked, intent));
    if (std::optional<Outcome> outcome = TOLO_TRY_PROTOCOL(resume_recorded_software_steps(locked, intent)))
      return answer(*outcome);
    if (kind == IntentKind::remove) return answer(TOLO_TRY_PROTOCOL(run_software_removal(locked, intent, release)));
    if (!checked) checked = TOLO_TRY(check_software_artifacts(release, request, artifacts));
    return answer(TOLO_TRY_PROTOCOL(
        run_software_install(locked, intent, release, checked->build, std::move(checked->artifact))));
  }();
  if (answered) return answered;
  // From the admission on, a refusal settles what it can: an operation that
  // did nothing (or whose unfinished installation was rolled back) is taken
  // back, so that no refused apply leaves the prefix pending.
  if (admitted) settle_refused_operation(locked, intent);
  if (left && !ending_rollback) left = left_recorded(locked, intent);
  return answered;
}

}  // namespace

ProtocolResult<json::Value> apply_software_operation(const HarnessDescriptor& descriptor, std::string_view prefix,
                                                     const SoftwarePlanRequest& request,
                                                     std::span<const std::string> artifacts, const json::Value& plan,
                                                     std::string_view target) {
  std::optional<Left> left;
  std::optional<UniqueFd> held;
  ProtocolResult<json::Value> answer =
      apply_operation(descriptor, prefix, request, artifacts, plan, target, left, held);
  if (!answer) {
    ProtocolError error = with_next_step(std::move(answer).error(), left);
    // A plan other than the pending operation's own, met by the bare
    // catch-all (a new plan under its operation identifier among them):
    // what is pending, and what gets past it.
    const operation::Binding own{request.operation_id, request.plan_digest};
    if (error.mark == FailureMark::catch_all && error.added.empty() && !error.way_out)
      if (std::optional<std::string> pending =
              held ? pending_software_way_out(held->get(), prefix, descriptor.release_catalog->command, &own)
                   : pending_software_way_out_at(prefix, descriptor.release_catalog->command, &own))
        error.set_way_out(Clause{std::move(*pending)});
    return std::unexpected(std::move(error));
  }
  return answer;
}

}  // namespace tolo
