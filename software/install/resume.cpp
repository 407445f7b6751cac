#include "software/install/resume.hpp"

#include <filesystem>

#include "software/admission/operation_admission.hpp"
#include "software/exposure/exposure_observation.hpp"
#include "software/exposure/exposure_records.hpp"
#include "software/exposure/exposure_switch.hpp"
#include "software/install/installation.hpp"
#include "software/install/removal.hpp"
#include "software/install/tree_removal.hpp"
#include "software/observation/tree_observation.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/set_aside.hpp"
#include "software/prefix/software_error.hpp"
#include "software/prefix/unique_token.hpp"
#include "software/records/operation_rows.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {

namespace {

// A step record of another command, or a rollback's switch record of any.
Result<void> refuse_foreign_records(int prefix, std::string_view command) {
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, false));
  if (!store) return record_inconsistent();
  bool foreign = false;
  {
    Statement statement = TOLO_TRY(map_sqlite_error(Statement::prepare(
        store->connection(),
        "SELECT EXISTS(SELECT 1 FROM records WHERE kind != 'receipt' AND (command != ?1 OR kind = 'switch'))")));
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.bind_text(1, command)));
    if (!TOLO_TRY(map_sqlite_flag_error(statement.step())) ||
        sqlite3_column_type(statement.get(), 0) != SQLITE_INTEGER)
      return record_inconsistent();
    foreign = statement.column_int64(0) != 0;
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.finish()));
  }
  TOLO_TRY_VOID(recheck_software_records(*store));
  if (foreign) return record_inconsistent();
  return {};
}

Result<Identity> identity_of_open(const std::optional<UniqueFd>& fd) { return stat_identity(fd->get()); }

Result<bool> is_empty_directory(int dir) {
  auto listing = DirectoryListing::open(dir);
  if (!listing) return std::unexpected(software_call_error_on(dir, listing.error()));
  auto name = listing->next();
  if (!name) return std::unexpected(software_call_error_on(dir, name.error()));
  return !name->has_value();
}

Result<void> forget_installation(RecordedInstallation& installation) {
  TOLO_TRY_VOID(delete_software_record(installation.prefix.get(), installation_record_key(installation.record.command)));
  return sync_prefix_directory(installation.prefix.get());
}

// A changed promoted tree recorded (changed_tree): it leaves the version's
// name for the set-aside directory while it is still the tree recorded, and
// a stage made for the new tree and left unfilled, or left partly filled,
// is taken away, so that the version's tree is extracted again from the
// start. Each step is seen done by what stands, so a stop anywhere leaves a
// state this takes up again.
Result<StageState> set_changed_tree_aside(RecordedInstallation& installation) {
  installation::Record& record = installation.record;
  const int prefix = installation.prefix.get();
  TOLO_TRY_VOID(recheck_prefix_and_operation(installation.prefix_path, prefix, record.root_identity, record.operation));
  if (!record.changed_tree || record.phase != installation::Phase::promoted) return record_inconsistent();
  if (std::optional<UniqueFd> tree = TOLO_TRY(open_entry_if_present(prefix, record.version))) {
    if (TOLO_TRY(identity_of_open(tree)) != record.changed_tree->identity) return record_inconsistent();
    tree.reset();
    TOLO_TRY_VOID(
        set_aside_entry(prefix, record.quarantine, prefix, record.version, changed_tree_path(record)));
  }
  if (std::optional<UniqueFd> stage = TOLO_TRY(open_entry_if_present(prefix, record.stage))) {
    if (record.stage_identity) {
      if (TOLO_TRY(identity_of_open(stage)) != *record.stage_identity) return record_inconsistent();
      stage.reset();
      TOLO_TRY_VOID(remove_staging_tree(prefix, record.stage, *record.stage_identity));
    } else {
      // Made, but stopped before its identity was recorded: nothing was
      // put into it yet.
      if (!TOLO_TRY(is_empty_directory(stage->get()))) return record_inconsistent();
      TOLO_TRY_VOID(remove_directory_through(prefix, record.stage, stage->get()));
      TOLO_TRY_VOID(sync_prefix_directory(prefix));
    }
  }
  if (record.stage_identity) {
    record.stage_identity.reset();
    TOLO_TRY_VOID(write_installation_record(installation));
  }
  return StageState::awaiting;
}

// The identity the operation's scope digests took "bin" with, when the
// "bin" standing now is another (deleted and made again since the stop) or
// none: the prefix outside it is then compared as admitted, with it taken
// as the recorded one, since the switch makes its members again.
Result<std::optional<Identity>> replaced_bin(int prefix, const Identity& recorded, const operation::Record& intent) {
  if (intent.bin_was_absent || !intent.bin_mode) return std::optional<Identity>{};
  std::optional<UniqueFd> bin = TOLO_TRY(open_entry_if_present(prefix, "bin"));
  if (bin && TOLO_TRY(identity_of_open(bin)) == recorded) return std::optional<Identity>{};
  return std::optional<Identity>{recorded};
}

// A "bin" gone since the stop is made again (with its recorded mode). The
// prefix outside "bin" was compared as admitted before.
Result<void> make_bin_again(int prefix, const operation::Record& intent) {
  if (TOLO_TRY(open_entry_if_present(prefix, "bin"))) return {};
  if (const int err = make_directory(prefix, "bin", *intent.bin_mode); err != 0) return fail_write(err, prefix);
  return sync_prefix_directory(prefix);
}

// A promoted installation whose "bin" was replaced drops a switch prepared
// in the "bin" that is gone: its temporaries went with that directory.
Result<void> drop_switch_in_replaced_bin(RecordedInstallation& installation) {
  const int prefix = installation.prefix.get();
  std::optional<exposure::Record> pending = TOLO_TRY(load_preparation_record(prefix, installation.record.command));
  if (pending && pending->binding.bin_identity == installation.record.launch.bin_identity) {
    TOLO_TRY_VOID(delete_software_record(prefix, build_preparation_record_key(installation.record.command)));
    TOLO_TRY_VOID(sync_prefix_directory(prefix));
  }
  return {};
}

}  // namespace

Result<std::optional<RecordedInstallation>> continue_installation(PrefixAt held, std::string_view command) {
  if (!is_plain_name(command)) return record_inconsistent();
  UniqueFd prefix = TOLO_TRY(duplicate_held(held.fd));
  const StoredRecord stored = TOLO_TRY(read_software_record(prefix.get(), installation_record_key(command)));
  if (!stored.payload) return std::optional<RecordedInstallation>{};
  RecordedInstallation installation{std::string(held.path), std::move(prefix),
                                    TOLO_TRY(decode_installation_record(*stored.payload))};
  TOLO_TRY_VOID(check_installation_record(installation, command));
  return std::optional<RecordedInstallation>(std::move(installation));
}

Result<StageState> prepare_stage(RecordedInstallation& installation) {
  using installation::Phase;
  installation::Record& record = installation.record;
  const int prefix = installation.prefix.get();
  TOLO_TRY_VOID(recheck_prefix_and_operation(installation.prefix_path, prefix, record.root_identity, record.operation));
  // A changed promoted tree on its way out, or its replacement not yet in
  // place.
  if (record.changed_tree &&
      (!record.stage_identity || !TOLO_TRY(open_entry_if_present(prefix, record.version)).has_value()))
    return set_changed_tree_aside(installation);
  std::optional<UniqueFd> stage = TOLO_TRY(open_entry_if_present(prefix, record.stage));
  std::optional<UniqueFd> tree = TOLO_TRY(open_entry_if_present(prefix, record.version));
  std::optional<UniqueFd> quarantine = TOLO_TRY(open_entry_if_present(prefix, record.quarantine));
  const bool stage_recorded =
      stage && record.stage_identity && TOLO_TRY(identity_of_open(stage)) == *record.stage_identity;
  // Rolling an unfinished installation back changes nothing at the
  // version's name nor in "bin": the run that starts over takes both as it
  // finds them (a tree taken away, changed or made anew, a member deleted
  // or replaced), and the prefix beyond them is compared as admitted.

  switch (record.phase) {
    case Phase::preparing: {
      if (quarantine) return record_inconsistent();
      if (stage) {
        if (!TOLO_TRY(is_empty_directory(stage->get()))) return record_inconsistent();
        TOLO_TRY_VOID(remove_directory_through(prefix, record.stage, stage->get()));
        TOLO_TRY_VOID(sync_prefix_directory(prefix));
      }
      TOLO_TRY_VOID(forget_installation(installation));
      return StageState::rolled_back;
    }
    case Phase::extracting:
    case Phase::promoting: {
      if (stage) {
        if (!stage_recorded) return record_inconsistent();
        // Between the two renames of promotion the displaced tree stands at
        // the quarantine's name only; gone from there too, its owner took it
        // out of the prefix, and the new tree goes on into place.
        const bool displaced_gone =
            record.phase == Phase::promoting && !quarantine && !tree && record.previous_identity.has_value();
        if (!quarantine && !displaced_gone) {
          stage.reset();
          TOLO_TRY_VOID(remove_staging_tree(prefix, record.stage, *record.stage_identity));
          TOLO_TRY_VOID(forget_installation(installation));
          return StageState::rolled_back;
        }
        // Between the two renames of promotion: the displaced tree goes back
        // while it is exactly the tree recorded.
        if (record.phase != Phase::promoting || tree || !record.previous_identity || !record.previous_digest ||
            (quarantine && TOLO_TRY(identity_of_open(quarantine)) != *record.previous_identity))
          return record_inconsistent();
        if (displaced_gone || TOLO_TRY(digest_stage_tree(quarantine->get())) != *record.previous_digest) {
          // Gone, or something wrote into it since (a program still running
          // in it): put back, it would no longer be the tree the operation
          // was admitted with. The sealed stage goes on into place instead,
          // and a displaced tree is set aside as found once the new one
          // stands.
          if (!record.sealed_digest || TOLO_TRY(digest_stage_tree(stage->get())) != *record.sealed_digest)
            return record_inconsistent();
          stage.reset();
          quarantine.reset();
          if (int err = rename_entry(prefix, record.stage, prefix, record.version); err != 0)
            return fail_write(err, prefix);
          tree = TOLO_TRY(check_entry_identity(prefix, record.version, *record.stage_identity));
          TOLO_TRY_VOID(sync_prefix_directory(prefix));
          break;
        }
        quarantine.reset();
        if (int err = rename_entry(prefix, record.quarantine, prefix, record.version); err != 0)
          return fail_write(err, prefix);
        TOLO_TRY(check_entry_identity(prefix, record.version, *record.previous_identity));
        TOLO_TRY_VOID(sync_prefix_directory(prefix));
        stage.reset();
        TOLO_TRY_VOID(remove_staging_tree(prefix, record.stage, *record.stage_identity));
        TOLO_TRY_VOID(forget_installation(installation));
        return StageState::rolled_back;
      }
      // Promoting, and its stage taken away since the stop (or the new tree
      // once it stood at the version's name): nothing of the new tree is
      // left, and the displaced tree goes back while it is exactly the tree
      // recorded, so that the run starts over.
      if (record.phase == Phase::promoting && quarantine && !tree && record.previous_identity &&
          record.previous_digest && TOLO_TRY(identity_of_open(quarantine)) == *record.previous_identity &&
          TOLO_TRY(digest_stage_tree(quarantine->get())) == *record.previous_digest) {
        quarantine.reset();
        if (int err = rename_entry(prefix, record.quarantine, prefix, record.version); err != 0)
          return fail_write(err, prefix);
        TOLO_TRY(check_entry_identity(prefix, record.version, *record.previous_identity));
        TOLO_TRY_VOID(sync_prefix_directory(prefix));
        TOLO_TRY_VOID(forget_installation(installation));
        return StageState::rolled_back;
      }
      if (record.phase == Phase::extracting) {
        if (quarantine) return record_inconsistent();
        TOLO_TRY_VOID(forget_installation(installation));
        return StageState::rolled_back;
      }
      // A rollback of promotion that removed the stage but stopped before
      // deleting the record: the stage was never renamed (the version's
      // name still holds the previous tree, or nothing when there was
      // none), so only the record's deletion is left to do.
      if (!quarantine && (tree ? record.previous_identity && TOLO_TRY(identity_of_open(tree)) == *record.previous_identity
                               : !record.previous_identity)) {
        TOLO_TRY_VOID(forget_installation(installation));
        return StageState::rolled_back;
      }
      break;
    }
    case Phase::promoted:
      if (stage) return record_inconsistent();
      break;
  }

  // Promoted, and the new tree taken away since (deleted, or a link put in
  // its place and then moved out of the prefix): nothing of it is left to
  // set aside, and it is extracted again from the artifact.
  if (record.phase == Phase::promoted && !stage && !tree && !quarantine && record.stage_identity &&
      record.sealed_digest && !record.changed_tree) {
    const std::string token = TOLO_TRY(make_unique_token());
    record.changed_tree = installation::ChangedTree{record.stage, *record.stage_identity};
    record.stage = installation_stage_name(record.command, token);
    record.stage_identity.reset();
    TOLO_TRY_VOID(write_installation_record(installation));
    return set_changed_tree_aside(installation);
  }
  // Promoting or promoted, the stage gone: the new tree must stand at the
  // version's name, sealed, with at most the recorded displaced tree beside it.
  if (stage || !tree || !record.stage_identity || !record.sealed_digest ||
      TOLO_TRY(identity_of_open(tree)) != *record.stage_identity)
    return record_inconsistent();
  TOLO_TRY(check_displaced_tree(installation));
  if (TOLO_TRY(digest_stage_tree(tree->get())) != *record.sealed_digest) {
    // Written into since it was sealed (the agent, started from it, wrote
    // there): given a receipt, the change would pass for the release's own
    // bytes. It is set aside as found, and the tree extracted again.
    const std::string token = TOLO_TRY(make_unique_token());
    record.changed_tree = installation::ChangedTree{record.stage, *record.stage_identity};
    record.stage = installation_stage_name(record.command, token);
    record.stage_identity.reset();
    record.phase = Phase::promoted;
    TOLO_TRY_VOID(write_installation_record(installation));
    tree.reset();
    return set_changed_tree_aside(installation);
  }
  return StageState::ready;
}

namespace {

// The step records of an active operation, and the "bin" its scope is
// compared with when the one standing now is another.
struct RecordedSteps {
  std::optional<RecordedInstallation> installation;
  std::optional<PendingRemoval> removal;
  std::optional<Identity> bin_replaced;
};

// The operation's step records, checked against the request, and the
// prefix outside what they work at compared with what the admission saw.
// Changes nothing.
Result<RecordedSteps> check_recorded_steps(int root, const SoftwarePrefix& prefix, const Intent& request,
                                           const SoftwareOperationRow& row) {
  TOLO_TRY_VOID(refuse_foreign_records(root, request.command));

  std::optional<RecordedInstallation> installation = TOLO_TRY(continue_installation(prefix.at(), request.command));
  std::optional<PendingRemoval> removal = TOLO_TRY(finish_removal(prefix.at(), request.command));
  if (installation && removal) return record_inconsistent();
  if (TOLO_TRY(software_record_exists(root, build_switch_record_key(request.command)))) return record_inconsistent();
  if (!installation &&
      TOLO_TRY(software_record_exists(root, build_preparation_record_key(request.command))))
    return record_inconsistent();

  const auto members = build_exposure_member_paths(row.intent.intent.command, row.intent.intent.version);
  std::vector<std::string> excluded(members.begin(), members.end());
  std::optional<Identity> bin_replaced;
  if (installation) {
    const installation::Record& record = installation->record;
    if (request.kind == IntentKind::remove || !record.operation ||
        !operation_bindings_equal(*record.operation, request.binding) || record.version != request.version)
      return record_inconsistent();
    if (record.phase != installation::Phase::preparing && record.phase != installation::Phase::extracting)
      bin_replaced = TOLO_TRY(replaced_bin(root, record.launch.bin_identity, row.intent));
    if (bin_replaced) {
      excluded.push_back(record.stage);
      excluded.push_back(record.quarantine);
    } else {
      for (std::string& name : TOLO_TRY(list_pending_exposure_temporaries(*installation)))
        excluded.push_back(std::move(name));
    }
  }
  if (removal) {
    const removal::Record& record = removal->record;
    if (request.kind != IntentKind::remove || !record.operation ||
        !operation_bindings_equal(*record.operation, request.binding) || record.version != request.version)
      return record_inconsistent();
    excluded.push_back(record.quarantine);
    // The members it withdraws went with a "bin" replaced since the stop;
    // withdrawing none, it goes by the "bin" its admission saw.
    if (const Snapshot* exposure = withdrawn_exposure(record))
      bin_replaced = TOLO_TRY(replaced_bin(root, exposure->bin_identity, row.intent));
    else if (row.intent.bin_identity)
      bin_replaced = TOLO_TRY(replaced_bin(root, *row.intent.bin_identity, row.intent));
  }
  if (row.intent.beyond_bin_digest) {
    // What the operation works at in "bin" is settled member by member as
    // it finishes; what else stands there is someone's and stays.
    excluded.emplace_back("bin");
    if (TOLO_TRY(digest_recorded_scope(row.intent, root, std::move(excluded))) != *row.intent.beyond_bin_digest)
      return std::unexpected(make_changed_outside_operation_error());
  } else if (bin_replaced) {
    excluded.insert(excluded.end(), row.intent.receipt_trees.begin(), row.intent.receipt_trees.end());
    const ScopeModes modes{row.intent.root_mode, row.intent.bin_mode, bin_replaced};
    if (TOLO_TRY(digest_operation_scope(root, row.intent.control, std::move(excluded), false, modes)) !=
        row.intent.outside_digest)
      return std::unexpected(make_changed_outside_operation_error());
  } else if (TOLO_TRY(digest_recorded_scope(row.intent, root, std::move(excluded))) != row.intent.outside_digest) {
    return std::unexpected(make_changed_outside_operation_error());
  }
  return RecordedSteps{std::move(installation), std::move(removal), bin_replaced};
}

}  // namespace

Result<void> check_recorded_steps_scope(const SoftwarePrefix& prefix, const Intent& request) {
  std::optional<SoftwareOperationRow> row = TOLO_TRY(load_recorded_software_operation(prefix, request));
  if (!row) return record_inconsistent();
  if (row->outcome) return {};
  UniqueFd root = TOLO_TRY(open_operation_prefix(*row, prefix));
  TOLO_TRY(check_recorded_steps(root.get(), prefix, request, *row));
  return {};
}

Result<std::optional<Outcome>> resume_recorded_software_steps(const SoftwarePrefix& prefix, const Intent& request) {
  std::optional<SoftwareOperationRow> row = TOLO_TRY(load_recorded_software_operation(prefix, request));
  if (!row) return record_inconsistent();
  if (row->outcome) return row->outcome;
  UniqueFd root = TOLO_TRY(open_operation_prefix(*row, prefix));
  auto [installation, removal, bin_replaced] = TOLO_TRY(check_recorded_steps(root.get(), prefix, request, *row));
  if (bin_replaced) {
    TOLO_TRY_VOID(make_bin_again(root.get(), row->intent));
    if (installation) TOLO_TRY_VOID(drop_switch_in_replaced_bin(*installation));
  }

  const StageState stage = installation ? TOLO_TRY(prepare_stage(*installation)) : StageState::rolled_back;
  // The driver extracts the tree again, with the artifact it is given, and
  // finishes; the installation record stays until then.
  if (stage == StageState::awaiting) return std::optional<Outcome>{};
  if (stage == StageState::ready) {
    // The stage's rename was the last step taken: record it as promoted
    // before the switch, which is only ever pending inside a promoted one.
    if (installation->record.phase == installation::Phase::promoting) {
      installation->record.phase = installation::Phase::promoted;
      TOLO_TRY_VOID(write_installation_record(*installation));
    }
    TOLO_TRY_VOID(expose_installation(*installation));
    TOLO_TRY_VOID(complete_installation(*installation));
  }
  if (removal) TOLO_TRY_VOID(advance_version_removal(std::move(*removal)));

  row = TOLO_TRY(load_recorded_software_operation(prefix, request));
  if (!row) return record_inconsistent();
  if (row->outcome) return row->outcome;
  // Nothing of the operation is left: an installation's driver starts over
  // from the members as they stand.
  if (request.kind == IntentKind::remove)
    TOLO_TRY_VOID(check_operation_scope_unchanged(*row, prefix));
  else
    TOLO_TRY_VOID(check_operation_outside_unchanged(*row, prefix));
  return std::optional<Outcome>{};
}

void settle_refused_operation(const SoftwarePrefix& prefix, const Intent& request) {
  auto row = load_recorded_software_operation(prefix, request);
  if (!row || !*row || (*row)->outcome) return;
  auto installation = continue_installation(prefix.at(), request.command);
  if (!installation) return;
  if (*installation) {
    const installation::Record& record = (*installation)->record;
    if (request.kind == IntentKind::remove || !record.operation ||
        !operation_bindings_equal(*record.operation, request.binding) || record.version != request.version)
      return;
    auto stage = prepare_stage(**installation);
    if (!stage || *stage != StageState::rolled_back) return;
  }
  // A prefix this operation created stays: taken back, its admission would
  // leave a prefix the plan (made for no prefix) no longer fits, so the
  // operation stays recorded for the same plan to finish.
  const std::optional<allocation::Binding>& allocation = (*row)->intent.allocation;
  if (allocation && std::filesystem::path(prefix.path).filename() != allocation->stage) return;
  auto root = open_operation_prefix(**row, prefix);
  if (!root) return;
  // A "bin" the operation made and left empty goes with it: the plan was
  // made for a prefix without one, and would no longer fit it.
  if ((*row)->intent.bin_was_absent && remove_empty_directory(root->get(), "bin") == 0 &&
      !sync_prefix_directory(root->get()))
    return;
  (void)withdraw_software_operation(root->get(), request.binding);
}

}  // namespace tolo
