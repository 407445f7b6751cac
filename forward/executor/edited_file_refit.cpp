#include "forward/executor/edited_file_refit.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "forward/admission/admission.hpp"
#include "forward/changes/change_rules.hpp"
#include "forward/changes/ledger.hpp"
#include "forward/readers/operation_row.hpp"
#include "forward/readers/recorded_changes.hpp"
#include "forward/readers/transaction_journal.hpp"
#include "forward/records/change_records.hpp"
#include "forward/records/context_records.hpp"
#include "forward/records/stored_json.hpp"
#include "forward/staging/convergence.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "home/config_edit/owned_key_value.hpp"
#include "home/config_edit/structured_edit.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/written_fields.hpp"
#include "model/identity_exclusions.hpp"
#include "platform/json/writer.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/bundle/validation.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"
#include "storage/tree/tree_digest.hpp"
#include "setup-core/src/target_writes/structured_contributions.hpp"

namespace tolo::forward {

namespace {

// A recorded change made afresh over the file the user edited meanwhile.
struct Refit {
  std::uint32_t sequence = 0;
  std::string path;
  Observation before;
  std::optional<DesiredFile> image;  // none: the change removes the entry
};

// The refits recorded in place of their changes, in one transaction.
Result<void> record_refits(const RecordsDatabase& database, std::string_view operation_id,
                           const std::vector<Refit>& refits, const std::optional<json::Value>& outcome) {
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  if (auto began = execute_batch(database.connection(), "BEGIN IMMEDIATE"); !began) return forward_sqlite_failure(began.error());
  const auto body = [&]() -> Result<void> {
    auto update = Statement::prepare(database.connection(),
                                     "UPDATE changes SET metadata=?1, payload=?2 WHERE operation=?3 AND sequence=?4");
    if (!update) return forward_sqlite_failure(update.error());
    for (const Refit& refit : refits) {
      const DesiredFile* image = refit.image ? &*refit.image : nullptr;
      const std::string metadata = TOLO_TRY(encode_change_metadata(refit.path, refit.before, image));
      if (auto reset = sqlite3_reset(update->get()); reset != SQLITE_OK)
        return forward_sqlite_failure(sqlite_error(database.connection(), reset));
      for (auto bound : {update->bind_blob(1, metadata),
                         image ? update->bind_blob(2, image->content()) : update->bind_null(2),
                         update->bind_text(3, operation_id),
                         update->bind_int64(4, static_cast<std::int64_t>(refit.sequence))})
        if (!bound) return forward_sqlite_failure(bound.error());
      if (auto ran = update->run(); !ran) return forward_sqlite_failure(ran.error());
      if (sqlite3_changes(database.connection()) != 1) return std::unexpected(forward_configuration_changed_error());
    }
    if (outcome) {
      const std::string text = TOLO_TRY(encode_bounded_json(*outcome));
      auto answer = Statement::prepare(database.connection(),
                                       "UPDATE operations SET outcome=?1 WHERE id=?2 AND phase='finishing'");
      if (!answer) return forward_sqlite_failure(answer.error());
      for (auto bound : {answer->bind_blob(1, text), answer->bind_text(2, operation_id)})
        if (!bound) return forward_sqlite_failure(bound.error());
      if (auto ran = answer->run(); !ran) return forward_sqlite_failure(ran.error());
      if (sqlite3_changes(database.connection()) != 1) return std::unexpected(forward_configuration_changed_error());
    }
    return {};
  };
  return finish_transaction(database, body());
}

// A file an unfinished operation writes whole or removes, changed since it
// began.
std::unexpected<ProtocolError> edited_whole_file(std::string_view path, std::string_view operation_id, bool removed) {
  return refuse(ReasonCode::recovery_required,
                "forward configuration request, content or physical target changed; recovery requires the original "
                "request; {} has changed since forward operation {} began, and the operation {} it, so finishing it "
                "now would drop those bytes with no backup to give them back from; once the user has moved {} out of "
                "the target, keeping its bytes, applying the same plan again finishes the operation{}",
                path, operation_id, removed ? "removes" : "writes the whole of", path,
                removed ? "" : ", writing the operation's file in its place");
}

// A finishing operation recorded its target identity before the user edited
// files of keys it left: the state file's change and the answer are made to
// name the target as it now stands, so that the user's own bytes read as no
// drift. A file written whole that the user edited, or a file of keys whose
// keys the user changed or deleted, leaves both as they are: its bytes differ
// from what the provider wrote, and status says so.
// `outcome` gets the answer to record with the refits.
ProtocolResult<void> refit_finishing_identity(const HarnessDescriptor& descriptor, const ForwardStore& store,
                                              const ForwardRequest& request,
                                              const std::vector<RecordedChange>& changes, std::vector<Refit>& refits,
                                              std::optional<json::Value>& outcome) {
  const std::optional<OperationRow> row = TOLO_TRY_PROTOCOL(load_operation_row(store.database(), request));
  if (!row || !row->outcome || !row->outcome->is_object()) return {};
  const auto context = context_from_json(row->context);
  if (!context) return {};
  const std::vector<std::string>& written = context->applied.written_paths;
  for (const Refit& refit : refits) {
    if (std::find(written.begin(), written.end(), refit.path) == written.end()) continue;
    const auto keys = context->written_fields.find(refit.path);
    if (keys == context->written_fields.end() || !refit.image) return {};
    // The keys the operation wrote must stand in the file as it wrote them:
    // merged in again from its image, they leave the user's file unchanged.
    const auto change = std::find_if(changes.begin(), changes.end(),
                                     [&](const RecordedChange& c) { return c.sequence == refit.sequence; });
    if (change == changes.end() || !change->after) return {};
    RecordedImages written_images =
        TOLO_TRY_PROTOCOL(RecordedImages::open(store.database(), request.operation_id, {change->sequence}));
    const DesiredFile wrote = TOLO_TRY_PROTOCOL(written_images.next(*change));
    for (const std::string& key : keys->second) {
      auto merged = merge_contribution(refit.path, refit.image->content(),
                                       ContributionDocument{wrote.content(), key}, keys->second);
      if (!merged || *merged != refit.image->content()) return {};
    }
  }
  const auto state = std::find_if(changes.begin(), changes.end(),
                                  [&](const RecordedChange& change) { return change.path == descriptor.state_file; });
  if (state == changes.end() || !state->after) return {};
  const DigestText identity = TOLO_TRY_PROTOCOL(
      digest_directory_tree(request.target, written, target_identity_exclusions(descriptor)));
  RecordedImages images = TOLO_TRY_PROTOCOL(RecordedImages::open(store.database(), request.operation_id,
                                                                 {state->sequence}));
  const DesiredFile image = TOLO_TRY_PROTOCOL(images.next(*state));
  json::Value record = TOLO_TRY_PROTOCOL(
      parse_stored_json(image.content(), image.content().size(), json::Duplicates::Refuse));
  if (!record.is_object()) return {};
  record.as_object().set("target_identity_digest", json::Value(std::string(identity)));
  json::Value answer = *row->outcome;
  answer.as_object().set("target_identity_digest", json::Value(std::string(identity)));
  Observation now = TOLO_TRY_PROTOCOL(observe_target_entry(store, descriptor.state_file));
  now.content.clear();
  const std::string state_bytes = json::to_compact(record);
  refits.push_back(Refit{state->sequence, state->path, std::move(now),
                         TOLO_TRY_PROTOCOL(make_desired_file(state_bytes, image.mode()))});
  // The digest record beside it names the state's bytes: it goes with the
  // new ones, or it would prove nothing.
  const std::string record_path = written_digests_relative_path(descriptor);
  const auto digests = std::find_if(changes.begin(), changes.end(),
                                    [&](const RecordedChange& change) { return change.path == record_path; });
  if (digests != changes.end() && digests->after) {
    RecordedImages kept = TOLO_TRY_PROTOCOL(RecordedImages::open(store.database(), request.operation_id,
                                                                 {digests->sequence}));
    const DesiredFile digests_image = TOLO_TRY_PROTOCOL(kept.next(*digests));
    const WrittenDigestSet written =
        decode_written_digests_record(digests_image.content(), sha256_prefixed_hex(image.content()));
    Observation standing = TOLO_TRY_PROTOCOL(observe_target_entry(store, record_path));
    standing.content.clear();
    refits.push_back(Refit{digests->sequence, digests->path, std::move(standing),
                           TOLO_TRY_PROTOCOL(make_desired_file(encode_written_digests_record(state_bytes, written),
                                                               digests_image.mode()))});
  }
  outcome = std::move(answer);
  return {};
}

// A file of keys that no longer parses, met under an operation already
// recorded: once the user has mended it, the same plan applied again
// finishes the operation; no new plan gets past a recorded one.
ProtocolError mended_then_applied_again(ProtocolError error) {
  if (error.mark == FailureMark::file_to_mend)
    error.way_out = Clause{"once the file is mended, apply the same plan again"};
  return error;
}

// What a change made afresh under an unfinished operation must not drop:
// a value under a key the ledger records as this provider's that is neither
// what the provider state says it wrote there nor what the operation itself
// writes there (a run stopped after that file converged), or a value the
// user set under the key it adds, as a fresh plan refuses either, with the
// way out that works while the operation stands: the keys taken out, then
// the same plan; or its cancellation, while it has made no change.
class UsersValueGuard {
 public:
  UsersValueGuard(const HarnessDescriptor& descriptor, const ForwardStore& store, const ForwardRequest& request,
                  std::optional<TargetScope> scope, ProviderRecords& records)
      : descriptor_(descriptor), store_(store), request_(request), scope_(scope), records_(records) {}

  ProtocolResult<void> check(const RecordedChange& change, const Observation& now,
                             const std::optional<DesiredFile>& image, const std::vector<std::string>& keys,
                             bool contributes_here) {
    if (!now.file || keys.empty()) return {};
    std::vector<std::string> checked = keys;
    if (change.after) {
      RecordedImages images =
          TOLO_TRY_PROTOCOL(RecordedImages::open(store_.database(), request_.operation_id, {change.sequence}));
      const DesiredFile wrote = TOLO_TRY_PROTOCOL(images.next(change));
      std::erase_if(checked, [&](const std::string& key) {
        const std::optional<std::string> value = owned_key_value_form(change.path, now.content, key);
        return value && value == owned_key_value_form(change.path, wrote.content(), key);
      });
    }
    const WrittenDigestSet& written = *TOLO_TRY_PROTOCOL(records_.digests());
    WrittenValueProof proof;
    if (const auto found = written.keys.find(change.path); found != written.keys.end())
      proof.key_digests = &found->second;
    if (const auto found = written.files.find(change.path); found != written.files.end())
      proof.file_digest = &found->second;
    // Only a state that keeps no digest for the file leans on the target
    // identity.
    if (!proof.key_digests && !proof.file_digest) proof.written_paths_stand = TOLO_TRY(written_paths_stand());
    if (!way_out_) way_out_ = TOLO_TRY(way_out());
    return keep_users_values(change.path, now, image, checked, proof, *way_out_, contributes_here);
  }

  // The key the operation contributes that the ledger does not record yet
  // (an install's own key): the file it was planned against held no value
  // there, a fresh plan refusing one the ledger does not record, unless it
  // held just what the operation writes. So a value there is the user's
  // unless it is what the operation writes, or the file holds the very bytes
  // of its recorded before-state.
  ProtocolResult<void> check_added(const RecordedChange& change, const Observation& now, const std::string& key) {
    if (!now.file) return {};
    const std::optional<std::string> value = owned_key_value_form(change.path, now.content, key);
    if (!value) return {};
    if (change.before.file && change.before.file->digest == now.file->digest) return {};
    if (change.after) {
      RecordedImages images =
          TOLO_TRY_PROTOCOL(RecordedImages::open(store_.database(), request_.operation_id, {change.sequence}));
      const DesiredFile wrote = TOLO_TRY_PROTOCOL(images.next(change));
      if (value == owned_key_value_form(change.path, wrote.content(), key)) return {};
    }
    if (!way_out_) way_out_ = TOLO_TRY(way_out());
    return users_value_under_added_key(change.path, key, *way_out_);
  }

 private:
  ProtocolResult<bool> written_paths_stand() {
    const LoadedProviderState& state = *TOLO_TRY_PROTOCOL(records_.state());
    const ProviderState* recorded = state.current_state();
    if (!recorded) return false;
    const std::vector<std::string> paths =
        TOLO_TRY(recorded_written_paths(descriptor_, state, request_.target.canonical_path, scope_));
    const DigestText identity =
        TOLO_TRY_PROTOCOL(digest_directory_tree(request_.target, paths, target_identity_exclusions(descriptor_)));
    return identity == recorded->target_identity_digest;
  }

  // Cancellable as cancellation takes it: prepared, or applying and never
  // staged, with no journal published and no transaction directory.
  ProtocolResult<UnrecordedWayOut> way_out() {
    const std::optional<OperationRow> row = TOLO_TRY_PROTOCOL(load_operation_row(store_.database(), request_));
    bool cancellable = row && row->phase == kPhasePrepared;
    if (row && row->phase == kPhaseApplying && !row->stage &&
        !TOLO_TRY_PROTOCOL(decode_transaction_journal(store_))) {
      struct stat st {};
      if (::fstatat(store_.control_fd(), std::string(kTransactionDirectory).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        cancellable = false;
      else if (errno == ENOENT)
        cancellable = true;
      else
        return std::unexpected(to_protocol_error(forward_error_at(errno, store_.control_fd(), kTransactionDirectory)));
    }
    return UnrecordedWayOut{.target_root = store_.root_path(),
                            .backup_path_open = false,
                            .unfinished_operation = request_.operation_id,
                            .cancellable = cancellable};
  }

  const HarnessDescriptor& descriptor_;
  const ForwardStore& store_;
  const ForwardRequest& request_;
  std::optional<TargetScope> scope_;
  ProviderRecords& records_;
  std::optional<UnrecordedWayOut> way_out_;
};

}  // namespace

ProtocolResult<void> refit_edited_files(const HarnessDescriptor& descriptor, const ForwardStore& store,
                                        const ForwardRequest& request, const std::optional<BundleClaim>& claim,
                                        std::optional<TargetScope> scope, bool finishing, ProviderRecords& records) {
  const std::vector<RecordedChange> changes =
      TOLO_TRY_PROTOCOL(load_recorded_metadata(store.database(), request.operation_id));
  const std::string ledger_path = join_path(descriptor.control_directory, kWrittenFieldsName);
  std::optional<OwnedKeys> ledger;
  // The user's values the backup path wrote over, kept beside the ledger.
  WrittenFields kept;
  std::optional<CheckedBundle> bundle;
  std::vector<Refit> refits;
  UsersValueGuard users_values(descriptor, store, request, scope, records);
  std::optional<bool> staged;
  const auto operation_staged = [&]() -> ProtocolResult<bool> {
    if (!staged) {
      const std::optional<OperationRow> row = TOLO_TRY_PROTOCOL(load_operation_row(store.database(), request));
      staged = (row && row->stage) || TOLO_TRY_PROTOCOL(decode_transaction_journal(store)).has_value();
    }
    return *staged;
  };
  for (const RecordedChange& change : changes) {
    if (change.path == ledger_path || change.path == descriptor.state_file) continue;
    TOLO_TRY_PROTOCOL(recheck_held_directory(store));
    Observation now = TOLO_TRY_PROTOCOL(observe_target_entry(store, change.path));
    if (observations_equal(now, change.before)) continue;
    if (stamp_matches_after(now.file, change.after)) {
      // A file the operation removes that the user deleted, or one the user
      // made hold just what the operation writes (taking out the keys it
      // withdraws, say), before its journal was published, so before it
      // changed anything: the stage, which compares every entry with its
      // recorded before-state, must find the file as it now stands, and
      // writing the same bytes over it drops nothing. Once staged, the
      // operation may have made the change itself, and the stage takes an
      // entry holding its image as it stands, its journal published or not.
      if (finishing || TOLO_TRY(operation_staged())) continue;
      std::optional<DesiredFile> image;
      if (change.after) {
        RecordedImages images =
            TOLO_TRY_PROTOCOL(RecordedImages::open(store.database(), request.operation_id, {change.sequence}));
        image = TOLO_TRY_PROTOCOL(images.next(change));
      }
      now.content.clear();
      refits.push_back(Refit{change.sequence, change.path, std::move(now), std::move(image)});
      continue;
    }
    if (finishing) {
      std::optional<DesiredFile> image;
      if (now.file) image = TOLO_TRY_PROTOCOL(make_desired_file(std::string(now.content), now.file->mode));
      now.content.clear();
      refits.push_back(Refit{change.sequence, change.path, std::move(now), std::move(image)});
      continue;
    }
    if (!ledger) {
      // The ledger stands as the operation found it until it finishes.
      const Observation read = TOLO_TRY_PROTOCOL(observe_target_entry(store, ledger_path));
      ledger = read.file ? parse_ledger(read.content).value_or(OwnedKeys{}) : OwnedKeys{};
      if (read.file) {
        const Observation kept_file =
            TOLO_TRY_PROTOCOL(observe_target_entry(store, join_path(descriptor.control_directory, kKeptFieldsName)));
        if (kept_file.file)
          if (auto record = written_fields_with_kept(read.content, kept_file.content)) kept = std::move(*record);
      }
      if (claim) bundle = TOLO_TRY(read_and_check_bundle(descriptor, *claim, RequestedScope::of(scope)));
    }
    const bundle::Contribution* contribution = nullptr;
    const DeclaredFile* declared = nullptr;
    if (bundle) {
      for (const bundle::BundleFile& file : bundle->manifest.files)
        if (file.path == change.path && file.contribution) contribution = &*file.contribution;
      if (auto found = bundle->files.find(change.path); found != bundle->files.end()) declared = &found->second;
    }
    const auto recorded = ledger->find(change.path);
    if (!contribution && recorded == ledger->end()) {
      // A file written whole that the user has moved out of the way gets
      // the operation's image where it stood.
      if (now.file || !change.after) return edited_whole_file(change.path, request.operation_id, !change.after);
      RecordedImages images = TOLO_TRY_PROTOCOL(
          RecordedImages::open(store.database(), request.operation_id, {change.sequence}));
      DesiredFile image = TOLO_TRY_PROTOCOL(images.next(change));
      refits.push_back(Refit{change.sequence, change.path, std::move(now), std::move(image)});
      continue;
    }
    std::vector<std::string> owned;
    if (recorded != ledger->end()) owned = recorded->second;
    if (!contribution) {
      const ProviderState* found = TOLO_TRY_PROTOCOL(records.state())->current_state();
      const std::optional<OwnedFields> given_back =
          kept_for_withdrawal(kept, change.path, owned, found && !forward_road_applies(found));
      auto withdrawn = withdrawn_keys_file(change.path, now, owned, given_back ? &*given_back : nullptr);
      if (!withdrawn) return std::unexpected(mended_then_applied_again(std::move(withdrawn).error()));
      std::optional<DesiredFile> image = std::move(*withdrawn);
      TOLO_TRY(users_values.check(change, now, image, owned, false));
      now.content.clear();
      refits.push_back(Refit{change.sequence, change.path, std::move(now), std::move(image)});
      continue;
    }
    std::optional<ContributionDocument> document;
    std::uint32_t mode = now.file ? now.file->mode : 0777;
    bool key_recorded = true;
    if (contribution) {
      if (!declared) return plan_mismatch();
      key_recorded = std::find(owned.begin(), owned.end(), contribution->ownership_key) != owned.end();
      if (!key_recorded) owned.push_back(contribution->ownership_key);
      document = ContributionDocument{declared->bytes, contribution->ownership_key};
      mode &= declared->mode;
    }
    std::optional<std::string_view> current;
    if (now.file) current = now.content;
    auto merged = merge_contribution(change.path, current, document, owned);
    if (!merged) return std::unexpected(mended_then_applied_again(std::move(merged).error()));
    std::optional<DesiredFile> image = TOLO_TRY_PROTOCOL(make_desired_file(std::move(*merged), mode));
    if (recorded != ledger->end()) TOLO_TRY(users_values.check(change, now, image, recorded->second, true));
    if (!key_recorded) TOLO_TRY(users_values.check_added(change, now, contribution->ownership_key));
    now.content.clear();
    refits.push_back(Refit{change.sequence, change.path, std::move(now), std::move(image)});
  }
  if (refits.empty()) return {};
  std::optional<json::Value> outcome;
  if (finishing) TOLO_TRY(refit_finishing_identity(descriptor, store, request, changes, refits, outcome));
  struct stat st {};
  if (::fstatat(store.control_fd(), std::string(kTransactionDirectory).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const int transaction = ::openat(store.control_fd(), std::string(kTransactionDirectory).c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (transaction < 0)
      return std::unexpected(to_protocol_error(forward_error_at(errno, store.control_fd(), kTransactionDirectory)));
    const UniqueFd held(transaction);
    for (const Refit& refit : refits)
      if (int err = remove_entry(held.get(), std::to_string(refit.sequence)); err != 0 && err != ENOENT)
        return std::unexpected(to_protocol_error(forward_error_at(err, held.get(), std::to_string(refit.sequence))));
    if (int err = fsync_retrying(held.get()); err != 0)
      return std::unexpected(to_protocol_error(forward_error_at(err, store.control_fd(), kTransactionDirectory)));
  }
  TOLO_TRY_PROTOCOL(record_refits(store.database(), request.operation_id, refits, outcome));
  return {};
}

ProviderError name_edited_entry(ProviderError error, const ForwardStore& store, const ForwardRequest& request) {
  auto changes = load_recorded_metadata(store.database(), request.operation_id);
  if (!changes) return error;
  for (const RecordedChange& change : *changes) {
    auto now = observe_target_entry(store, change.path);
    if (!now) return error;
    // The file itself, not what stands around it.
    if (now->file == change.before.file) continue;
    error.add(fmt::format("{} has changed since forward operation {} was prepared", lossy_utf8(change.path),
                          lossy_utf8(request.operation_id)));
    error.set_way_out(Clause{"the same apply-operation without --prepare goes on from the file as it now stands, and "
                             "with --cancel instead takes the operation back, as it has made no change yet"});
    return error;
  }
  return error;
}

}  // namespace tolo::forward
