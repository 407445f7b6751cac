#include "forward/store/store_set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "backups/incomplete_slots.hpp"
#include "forward/readers/active_operation.hpp"
#include "forward/readers/transaction_journal.hpp"
#include "forward/store/orphaned_leftovers.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "forward/store/forward_store.hpp"
#include "forward/changes/ledger.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/json/reader.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/directory_names.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/apply/recovery_answer.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/records/damage_proof.hpp"
#include "storage/records/held_entry.hpp"
#include "storage/records/records_salvage.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo {

namespace {

// A call that failed while recovery looked at `path`: named in the message
// and kept as the cause, so that the answer gives the way on.
std::unexpected<ProviderError> cannot_read(int err, std::string_view path) {
  auto failed = fail_call(ErrorCode::state_unavailable, err, "cannot read {}", lossy_utf8(path));
  failed.error().cause = NamedCause{NamedCause::Kind::failed_call, lossy_utf8(path), errno_text(err), err, true};
  return failed;
}

constexpr std::string_view kSetAsideForwardDirectory = kForwardStoreDirectory;
constexpr std::string_view kLockFile = kForwardStoreFiles[0];
// Where the store that takes the place of a damaged one is made, and where
// the damaged one stands for a moment once they have changed places.
constexpr std::string_view kRebuiltDirectory = "forward.new";

// Whether a forward operation is staged: its transaction directory stands,
// or a journal that names no backup (a backup-path journal is recovery's own
// to resolve first). A journal that does not read as one counts as staged,
// so that nothing is promised of a store its operation may still need; a
// call that failed while it was read is the error, and nothing is moved on
// a guess at what it holds.
Result<bool> operation_staged(int control, const std::string& control_path) {
  for (std::string_view name : {forward::kTransactionDirectory, kJournalName}) {
    auto exists = entry_stands_at(control, name);
    if (!exists) return cannot_read(exists.error().value(), control_path);
    if (!*exists) continue;
    if (name == forward::kTransactionDirectory) return true;
    auto journal = read_journal_at(control, control_path);
    if (!journal && journal.error().failure.category() == std::system_category() && journal.error().failure)
      return fail(std::move(journal).error());
    return !journal || !*journal || !(*journal)->backup_ref;
  }
  return false;
}

// What stands in "forward" beside the database and keeps it from opening: a
// name that is not one of the store's files, a records.lock that is not an
// empty regular file with one link (an absent one stops nothing: a writer
// creates it). Each with why. `database_sound`: the database's own files are
// each absent or a single regular file, so that with those entries gone the
// store may open.
struct Obstacles {
  std::vector<std::pair<std::string, std::string>> entries;
  bool database_sound = true;
};

Result<Obstacles> find_obstacles(int forward, const std::string& path) {
  const auto unreadable = [&](int err) {
    return cannot_read(err, path);
  };
  auto listing = DirectoryListing::open(forward);
  if (!listing) return unreadable(listing.error().value());
  Obstacles found;
  while (true) {
    auto next = listing->next();
    if (!next) return unreadable(next.error().value());
    if (!next->has_value()) return found;
    const std::string& name = **next;
    const bool store_file =
        is_valid_utf8(name) && std::find(kForwardStoreFiles.begin(), kForwardStoreFiles.end(), name) != kForwardStoreFiles.end();
    if (!store_file) {
      found.entries.emplace_back(name, fmt::format("{} is not one of the forward store's files", lossy_utf8(name)));
      continue;
    }
    auto entry = stat_held_entry(forward, name.c_str());
    if (!entry && entry.error().category() == std::system_category()) return unreadable(entry.error().value());
    const bool fit = entry && (!entry->has_value() || name != kLockFile || (*entry)->st_size == 0);
    if (name != kLockFile) {
      found.database_sound = found.database_sound && fit;
    } else if (!fit) {
      found.entries.emplace_back(name, "records.lock is not an empty regular file with a single link");
    }
  }
}

std::string joined(const Obstacles& obstacles) {
  std::string names;
  for (const auto& [name, why] : obstacles.entries) names += (names.empty() ? "" : ", ") + lossy_utf8(name);
  return names;
}

constexpr std::string_view kStoreMoved =
    "the forward store could not be opened, so it was moved aside with everything in it and kept in the backup "
    "archive, with any incomplete captures; forward changes go on with a new store, and nothing else in the target "
    "was changed";
constexpr std::string_view kObstaclesMoved =
    "what kept the forward store from being opened was moved aside and kept in the backup archive, with any "
    "incomplete captures; the store's records are as they were, so applying the same plan again finishes the "
    "operation staged in it, and nothing else in the target was changed";
constexpr std::string_view kStagedStoreMoved =
    "the forward store could not be opened, and the operation staged in it cannot be finished without its records, "
    "so the store was moved aside with everything in it, and with that operation's transaction directory and "
    "journal, and all are kept in the backup archive, with any incomplete captures; forward changes go on with a new "
    "store; nothing else in the target was changed: each file that operation changes holds its old or its new "
    "content, whole, and applying the same plan again starts the operation anew if none of them has changed yet";
// The same for a remove, whose plan no longer matches once it changed a file.
constexpr std::string_view kStagedRemoveMoved =
    "the forward store could not be opened, and the operation staged in it cannot be finished without its records, "
    "so the store was moved aside with everything in it, and with that operation's transaction directory and "
    "journal, and all are kept in the backup archive, with any incomplete captures; forward changes go on with a new "
    "store; nothing else in the target was changed: each file that operation changes holds its old or its new "
    "content, whole, and applying the same plan again starts the operation anew if none of them has changed yet; "
    "else a forward remove planned anew takes out what is left, or names what keeps it from that and the way out";
// The same for an install or replace: a file it changed is taken as changed
// when the same plan is applied again.
constexpr std::string_view kStagedInstallMoved =
    "the forward store could not be opened, and the operation staged in it cannot be finished without its records, "
    "so the store was moved aside with everything in it, and with that operation's transaction directory and "
    "journal, and all are kept in the backup archive, with any incomplete captures; forward changes go on with a new "
    "store; nothing else in the target was changed: each file that operation changes holds its old or its new "
    "content, whole, and applying the same plan again finishes that operation, which no other forward operation may "
    "come before";

// What finishing an operation from its staged records did: put in place
// those still staged, saying which already stood.
std::string records_finished(bool ledger_staged, bool state_staged) {
  const std::string_view done =
      ledger_staged && state_staged
          ? "was recording them, and the written-fields record and the provider state it had staged were put in place "
            "from its transaction directory"
      : state_staged ? "was recording them, and the provider state it had staged was put in place from its "
                       "transaction directory, its written-fields record standing already"
      : ledger_staged ? "was recording them, and the written-fields record it had staged was put in place from its "
                        "transaction directory, its provider state standing already"
                      : "had recorded them: its written-fields record and provider state stood already";
  return fmt::format(
      "the forward store could not be opened; the operation staged in it had made every change to the target and {}, "
      "so that operation is finished and a forward remove takes out what it wrote; the store was then moved aside "
      "with everything in it, and with that operation's transaction directory and journal, and all are kept in the "
      "backup archive, with any incomplete captures; forward changes go on with a new store; nothing else in the "
      "target was changed, and the finished operation's plan must not be applied again",
      done);
}

// The provider's own records an operation stages last, once every change to
// the target is made: the written-fields record (when it changes) and the
// provider state, which names the operation and the target. Where the
// transaction directory holds exactly those, each proven by what it reads
// as, they are what finishes the operation when its store is lost. Gives
// the staged names of the two (the record's empty where it is not staged),
// or none where the directory holds anything else. A failed call is the
// error; nothing is moved on a guess.
struct StagedRecords {
  std::string ledger;
  std::string digests;  // the digest record's, staged with the state
  std::string state;
};
Result<std::optional<StagedRecords>> staged_records(int control, const std::string& control_path,
                                                     const HarnessDescriptor& descriptor,
                                                     const ResolvedTarget& target) {
  auto journal = read_journal_at(control, control_path);
  if (!journal && journal.error().failure.category() == std::system_category() && journal.error().failure)
    return fail(std::move(journal).error());
  if (!journal || !*journal || (*journal)->backup_ref) return std::nullopt;
  const std::string transaction_path = join_path(control_path, forward::kTransactionDirectory);
  // Whether the state in place is the operation's own: it stopped once
  // both records stood (one that cannot be read leaves it as unfinished as
  // before).
  const auto state_in_place = [&] {
    const auto loaded = read_provider_state(descriptor, target.canonical_path);
    const ProviderState* current = loaded ? loaded->current_state() : nullptr;
    return current && current->operation_id == (*journal)->operation_id &&
           (!current->provider_plan_digest || *current->provider_plan_digest == (*journal)->plan_digest);
  };
  auto transaction = open_directory_at(control, forward::kTransactionDirectory);
  // Its transaction directory already retired, the journal next.
  if (!transaction && transaction.error().value() == ENOENT && state_in_place()) return StagedRecords{};
  if (!transaction && (transaction.error().value() == ENOENT || transaction.error().value() == ENOTDIR))
    return std::nullopt;
  if (!transaction) return cannot_read(transaction.error().value(), transaction_path);
  auto names = list_names_at(transaction->get());
  if (!names) return cannot_read(names.error().failure.err, transaction_path);

  const auto read_owned = [&](int dir, const std::string& name,
                              const std::string& path) -> Result<std::optional<std::string>> {
    auto fd = open_strictly_beneath(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd && fd.error().value() == ENOENT) return std::optional<std::string>();
    if (!fd && fd.error().value() == ELOOP) return std::optional<std::string>();
    if (!fd) return cannot_read(fd.error().value(), path);
    auto bytes = read_bounded_open_file(fd->get(), kMaxProviderStateBytes);
    if (!bytes && bytes.error().seen) return std::optional<std::string>();
    if (!bytes) return cannot_read(bytes.error().err, path);
    return std::optional<std::string>(std::move(*bytes));
  };

  StagedRecords found;
  std::optional<ProviderState> state;
  std::optional<forward::OwnedKeys> ledger;
  for (const std::string& name : *names) {
    auto bytes = TOLO_TRY(read_owned(transaction->get(), name, join_path(transaction_path, name)));
    if (!bytes) return std::nullopt;
    json::ReadOptions options{.max_bytes = kMaxProviderStateBytes, .max_depth = 128,
                              .duplicates = json::Duplicates::KeepLast};
    if (auto document = json::read(*bytes, options); document && !state) {
      const json::Value* schema = document->find("state_schema");
      if (schema && schema->is_u64() && schema->as_u64() == kProviderStateSchema)
        if (auto decoded = decode_provider_state(*document);
            decoded && check_provider_state_paths(*decoded, descriptor) &&
            decoded->operation_id == (*journal)->operation_id && decoded->canonical_target == target.canonical_path &&
            (!decoded->provider_plan_digest || *decoded->provider_plan_digest == (*journal)->plan_digest)) {
          state = std::move(*decoded);
          found.state = name;
          continue;
        }
    }
    if (found.digests.empty() && is_written_digests_record(*bytes)) {
      found.digests = name;
      continue;
    }
    if (auto parsed = forward::parse_ledger(*bytes); parsed && !ledger) {
      ledger = std::move(*parsed);
      found.ledger = name;
      continue;
    }
    return std::nullopt;
  }
  // A recovery that stopped once both were in place: the transaction
  // directory is empty and the state in place is the operation's own.
  if (!state && names->empty() && state_in_place()) return found;
  if (!state) return std::nullopt;
  // The record the state is put beside names no path the state does not
  // record: the staged one, or the one already in place.
  if (!ledger) {
    auto in_place = TOLO_TRY(read_owned(control, std::string(kWrittenFieldsName),
                                        join_path(control_path, kWrittenFieldsName)));
    if (in_place) {
      auto parsed = forward::parse_ledger(*in_place);
      if (!parsed) return std::nullopt;
      ledger = std::move(*parsed);
    }
  }
  if (ledger)
    for (const auto& [path, keys] : *ledger)
      if (std::find(state->written_paths.begin(), state->written_paths.end(), path) == state->written_paths.end())
        return std::nullopt;
  return found;
}

// Puts the staged records in place, the written-fields record before the
// provider state as the operation itself does, so that a stop between the
// two leaves the state still staged for the next recovery.
Result<void> finish_staged_records(int control, const std::string& control_path, const HarnessDescriptor& descriptor,
                                   const ResolvedTarget& target, const StagedRecords& records) {
  if (records.ledger.empty() && records.digests.empty() && records.state.empty()) return {};
  auto transaction = open_directory_at(control, forward::kTransactionDirectory);
  const std::string transaction_path = join_path(control_path, forward::kTransactionDirectory);
  if (!transaction) return cannot_read(transaction.error().value(), transaction_path);
  // The state file's directory, reached from the target's root down.
  UniqueFd root = TOLO_TRY(open_plain_directory(target.canonical_path));
  const std::string state_parent = parent_path(descriptor.state_file).value_or("");
  const std::string state_directory = join_path(target.canonical_path, state_parent);
  auto state_dir = state_parent.empty() ? open_directory_at(root.get(), ".") : open_directory_at(root.get(), state_parent);
  if (!state_dir) return cannot_read(state_dir.error().value(), state_directory);
  const std::string state_name(descriptor.state_file.substr(descriptor.state_file.rfind('/') + 1));
  struct Placement {
    const std::string& staged;
    int dir;
    const std::string& dir_path;
    std::string name;
  };
  for (const Placement& place : {Placement{records.ledger, control, control_path, std::string(kWrittenFieldsName)},
                                 Placement{records.digests, control, control_path, std::string(kWrittenDigestsName)},
                                 Placement{records.state, state_dir->get(), state_directory, state_name}}) {
    if (place.staged.empty()) continue;
    if (int err = rename_entry(transaction->get(), place.staged, place.dir, place.name); err != 0)
      return fail_errno(ErrorCode::state_unavailable, err, "cannot put {} in place of {}",
                        join_path(transaction_path, place.staged), join_path(place.dir_path, place.name));
    // Flushed through the directories held, never reached by path again.
    if (int err = fsync_directory_at(place.dir); err != 0) return fail(directory_flush_error(place.dir_path, err));
  }
  if (int err = fsync_directory_at(transaction->get()); err != 0)
    return fail(directory_flush_error(transaction_path, err));
  return {};
}

}  // namespace

Clause remove_planned_anew_way_out() {
  return Clause{"a forward remove planned anew takes out what is left, or names what keeps it from that and the way out",
                ": "};
}

std::pair<std::string, Clause> unopenable_store_clauses(const ProviderError& error, const ResolvedTarget& target,
                                                       int control) {
  const std::string control_path = target.control_directory();
  const std::string store = lossy_utf8(join_path(control_path, kSetAsideForwardDirectory));
  const std::string cause = unopenable_store_cause(error);
  const std::string root = lossy_utf8(target.canonical_path);
  if (error.failure == sqlite_result(SQLITE_READONLY_ROLLBACK))
    return {fmt::format("the forward store {} holds a write that stopped before its end, which only opening it to "
                        "write undoes ({})",
                        store, cause),
            Clause{fmt::format("recover-operation --target {} --json undoes it, moving nothing aside, and the command "
                               "can then be run again",
                               root)}};
  if (!proves_damage(error))
    return {fmt::format("the forward store {} could not be opened: {}", store, cause),
            run_again_clause("the command can be run again", "; nothing was changed, and ")};
  auto staged = operation_staged(control, control_path);
  if (!staged || !*staged)
    return {fmt::format("the forward store {} cannot be opened: {}", store, cause),
            Clause{fmt::format("recover-operation --target {} --json moves it aside, keeping it in the backup archive, "
                               "and forward changes then go on with a new store",
                               root)}};
  auto forward = open_directory_at(control, kSetAsideForwardDirectory);
  if (forward) {
    auto obstacles = find_obstacles(forward->get(), store);
    if (obstacles && !obstacles->entries.empty() && obstacles->database_sound)
      return {fmt::format("the forward store {} cannot be opened: {}", store, cause),
              Clause{fmt::format("recover-operation --target {} --json moves {} from it into the backup archive, and "
                                 "applying the same plan again then finishes the operation staged in it",
                                 root, joined(*obstacles))}};
  }
  return {fmt::format("the forward store {} cannot be opened: {}, so the operation staged in it cannot be finished "
                      "from it",
                      store, cause),
          Clause{fmt::format("recover-operation --target {} --json puts in place the written-fields record and state "
                             "file that operation staged once its changes were made, if it had, and moves the store "
                             "aside with that operation's transaction directory and journal, keeping them in the "
                             "backup archive, and forward changes then go on with a new store",
                             root)}};
}

std::string unopenable_store_note(const ProviderError& error, const ResolvedTarget& target, int control) {
  auto [what, way_out] = unopenable_store_clauses(error, target, control);
  return fmt::format("; {}{}{}", what, way_out.joint, way_out.text);
}

ProtocolError name_damaged_store(ProtocolError error, const ResolvedTarget& target) {
  if (!error.cause || error.cause->kind != NamedCause::Kind::damaged) return error;
  ProviderError damaged = with_failure(forward_error_with_source(error.cause->what), sqlite_result(SQLITE_CORRUPT));
  error.cause.reset();
  // A control directory that cannot be looked into counts as staged
  // nothing; the note names the store and recover-operation all the same.
  auto control = open_link_free(target.control_directory(), O_RDONLY | O_DIRECTORY);
  auto [what, way_out] = unopenable_store_clauses(damaged, target, control ? control->get() : -1);
  error.add(std::move(what));
  error.set_way_out(std::move(way_out));
  return error;
}

namespace {

// The answers a damaged store still holds: its operations that ended,
// completed or cancelled alike, each self-contained in its row.
constexpr std::string_view kEndedOperations =
    "SELECT id,digest,admission,context,outcome FROM operations WHERE phase='completed'";

// How many ended operations' answers the store made anew keeps, and whether
// they are all the damaged one held.
struct KeptAnswers {
  std::size_t kept = 0;
  bool whole = false;
};

// Gives the store made anew at kRebuiltDirectory the name "forward", where
// nothing stands any more, and makes that durable.
Result<void> put_rebuilt_store_in_place(int control, const std::string& control_path) {
  if (auto moved = move_entry_without_replacing(control, kRebuiltDirectory, control, kSetAsideForwardDirectory); !moved)
    return fail_errno(ErrorCode::state_unavailable, moved.error().value(), "cannot put {} in place of {}",
                      join_path(control_path, kRebuiltDirectory), join_path(control_path, kSetAsideForwardDirectory));
  return flush_directory(control_path);
}

// Makes the store that takes a damaged one's place in kRebuiltDirectory,
// holding the ended operations of `ended`, and swaps it with "forward": a
// stop before the swap leaves the damaged store in place, one after it the
// store made anew, and the next recovery moves what then stands at
// kRebuiltDirectory aside. Where the filesystem cannot exchange two names,
// `set_damaged_aside` keeps the damaged store in the backup archive, made
// durable there, before the new one takes its name: a stop between the two
// leaves the new store whole with no "forward" beside it, which the next
// recovery puts in place. Gives how many rows were kept, and whether the
// damaged store already went aside.
struct RebuiltStore {
  std::size_t kept = 0;
  bool damaged_set_aside = false;
};
Result<RebuiltStore> rebuild_store(int control, const std::string& control_path, const Identity& root_identity,
                                   const SalvagedRows& ended, const std::function<Result<void>()>& set_damaged_aside) {
  std::size_t kept = 0;
  {
    RecordsDatabase database = TOLO_TRY(open_forward_records(control, root_identity, kRebuiltDirectory));
    sqlite3* db = database.connection();
    auto insert = [&]() -> SqliteResult<void> {
      if (auto begun = execute_batch(db, "BEGIN IMMEDIATE"); !begun) return begun;
      auto stmt = Statement::prepare(db,
                                     "INSERT INTO operations (id,digest,admission,context,stage,phase,active,outcome) "
                                     "VALUES (?1,?2,?3,?4,NULL,'completed',NULL,?5)");
      if (!stmt) return std::unexpected(stmt.error());
      for (const auto& row : ended.rows) {
        if (!row[0] || !row[1] || !row[2] || !row[3] || !row[4]) continue;
        for (auto bound : {stmt->bind_text(1, *row[0]), stmt->bind_text(2, *row[1]), stmt->bind_blob(3, *row[2]),
                           stmt->bind_blob(4, *row[3]), stmt->bind_blob(5, *row[4])})
          if (!bound) return bound;
        auto ran = stmt->run();
        sqlite3_reset(stmt->get());
        if (ran) ++kept;
        else if ((ran.error().code & 0xff) != SQLITE_CONSTRAINT) return ran;
      }
      return execute_batch(db, "COMMIT");
    };
    if (auto inserted = insert(); !inserted) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return std::unexpected(forward_error_from_sqlite(inserted.error()));
    }
  }
  TOLO_TRY_VOID(flush_directory(control_path));
  RebuiltStore rebuilt{kept, false};
  if (int err = exchange_entries(control, kRebuiltDirectory, control, kSetAsideForwardDirectory); err == EINVAL) {
    TOLO_TRY_VOID(set_damaged_aside());
    rebuilt.damaged_set_aside = true;
    TOLO_TRY_VOID(put_rebuilt_store_in_place(control, control_path));
  } else if (err != 0) {
    return fail_errno(ErrorCode::state_unavailable, err, "cannot move {} aside",
                      join_path(control_path, kSetAsideForwardDirectory));
  }
  TOLO_TRY_VOID(flush_directory(control_path));
  return rebuilt;
}

// What the answer adds once a damaged store has gone, of the plans whose
// operations it held as ended.
std::string kept_answers_note(const KeptAnswers& answers) {
  if (answers.kept == 0 && answers.whole) return "";
  if (answers.whole)
    return fmt::format("; the answers of the {} forward operation{} that had ended, completed or cancelled, were "
                       "read from it and kept in the new store, so {} plan{} answered as before and never applied "
                       "anew",
                       answers.kept, answers.kept == 1 ? "" : "s", answers.kept == 1 ? "its" : "their",
                       answers.kept == 1 ? " is" : "s are");
  std::string note;
  if (answers.kept > 0)
    note = fmt::format("; the answers of the {} forward operation{} that could still be read were kept in the new "
                       "store",
                       answers.kept, answers.kept == 1 ? "" : "s");
  return note + "; plans whose forward operations were cancelled or completed before then are no longer known to "
                "the forward store and must not be applied";
}

}  // namespace

Result<EngineRecovery> recover_forward_records(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                               std::string_view pool) {
  const std::string control = target.control_directory();
  auto control_fd = open_link_free(control, O_RDONLY | O_DIRECTORY);
  if (!control_fd && control_fd.error().value() == ELOOP) return fail(storage_link_error(control));
  if (!control_fd) return cannot_read(control_fd.error().value(), control);
  EngineRecovery recovery;
  const auto move = [&](const std::string& path, std::string reason, std::string_view kept_as = {}) -> Result<void> {
    if (auto moved = TOLO_TRY(set_aside_record(pool, path, std::move(reason), kept_as)))
      recovery.moved.push_back(std::move(*moved));
    return {};
  };
  const std::string store = join_path(control, kSetAsideForwardDirectory);
  const std::string rebuilt = join_path(control, kRebuiltDirectory);
  // What a recovery that stopped while it replaced a damaged store left: a
  // store not yet in place, or the damaged one already out of it.
  auto stopped = entry_stands_at(control_fd->get(), kRebuiltDirectory);
  if (!stopped) return cannot_read(stopped.error().value(), control);
  // Where "forward" is gone, the damaged store had already been kept in the
  // backup archive, and the store made anew, whole, goes in its place.
  bool stopped_placed = false;
  if (*stopped) {
    auto in_place = entry_stands_at(control_fd->get(), kSetAsideForwardDirectory);
    if (!in_place) return cannot_read(in_place.error().value(), control);
    if (*in_place) {
      TOLO_TRY_VOID(move(rebuilt, "a forward store left by a recovery that stopped before its end"));
      TOLO_TRY_VOID(flush_directory(control));
    } else {
      TOLO_TRY_VOID(put_rebuilt_store_in_place(control_fd->get(), control));
      stopped_placed = true;
    }
  }
  const std::size_t stopped_moved = recovery.moved.size();
  // What no operation of the store can finish goes aside; what one still
  // holds is named with what ends it.
  const auto leftovers_or_pending = [&](const RecordsDatabase* database) -> Result<EngineRecovery> {
    for (auto& moved : TOLO_TRY(forward::set_aside_orphaned_leftovers(control_fd->get(), control, database, pool)))
      recovery.moved.push_back(std::move(moved));
    if (recovery.moved.size() > stopped_moved) {
      recovery.detail = forward::orphaned_leftovers_detail(
          std::vector<SetAsideRecord>(recovery.moved.begin() + stopped_moved, recovery.moved.end()));
    } else if (stopped_moved > 0) {
      recovery.detail = "a forward store left by a recovery that stopped before its end was moved aside and kept in "
                        "the backup archive; nothing else in the target was changed";
    } else if (stopped_placed) {
      recovery.detail = "the forward store made anew by a recovery that stopped before its end was put in the place "
                        "of the damaged one, which that recovery kept in the backup archive; nothing else in the "
                        "target was changed";
    } else {
      if (database)
        if (auto active = TOLO_TRY(forward::load_active_operation(*database)))
          recovery.pending = forward::unfinished_operation_note(*active, "", control_fd->get());
      // An install set aside unfinished before, which its kept journal alone
      // names now, is still to be finished.
      if (!recovery.pending) {
        auto note = forward::set_aside_operation_note(descriptor, target, control_fd->get(), database, "", "", "");
        if (!note) {
          // A call that failed while looking proves nothing: the answer is a
          // refusal naming it, never one that says all was seen.
          const std::optional<NamedCause>& cause = note.error().cause;
          if (cause && cause->kind == NamedCause::Kind::failed_call && cause->err != 0)
            return cannot_read(cause->err, cause->path);
          recovery.pending = "whether an operation recovery set aside unfinished is still to be finished could not "
                             "be read: " + note.error().display();
        } else {
          recovery.pending = std::move(*note);
        }
      }
    }
    return std::move(recovery);
  };
  auto exists = entry_stands_at(control_fd->get(), kSetAsideForwardDirectory);
  if (!exists) return cannot_read(exists.error().value(), control);
  if (!*exists) return leftovers_or_pending(nullptr);

  UniqueFd root = TOLO_TRY(open_plain_directory(target.canonical_path));
  const Identity root_identity = TOLO_TRY(stat_open_descriptor(root.get()));
  auto opened = open_forward_records(control_fd->get(), root_identity);
  // A store that opens may still be damaged on a page its opening never
  // read: SQLite's own check reads them all before nothing is said to be
  // wrong with it.
  if (opened) {
    auto checked = check_forward_integrity(*opened);
    if (checked) return leftovers_or_pending(&*opened);
    opened = std::unexpected(std::move(checked).error());
  }
  // A store whose lock could not be taken was not seen: nothing is said of
  // it but that.
  if (opened.error().code == ErrorCode::lock_unavailable) {
    ProviderError error = std::move(opened).error();
    error.add(fmt::format("the forward store {} was not read", lossy_utf8(store)));
    error.set_way_out(recover_again(lossy_utf8(target.canonical_path), "; nothing was moved aside, and "));
    return std::unexpected(std::move(error));
  }
  // Only what the store holds proves it damaged; a failed call moves nothing.
  const auto passing = [&](ProviderError error) {
    // A link in the store's place: what it leads to belongs there, which
    // only the person who moved it knows.
    if (error.cause && error.cause->kind == NamedCause::Kind::in_the_way) {
      const std::string in_the_way = error.cause->text();
      error.message = std::string(kForwardChangedMessage);
      error.cause.reset();
      error.added.clear();
      error.way_out.reset();
      error.mark = FailureMark::none;
      error.add(in_the_way);
      error.set_way_out(Clause{fmt::format("recover-operation --target {} --json can then be run again",
                                           lossy_utf8(target.canonical_path)),
                               "; nothing was moved aside, and ", WayKind::recover_again});
      return std::unexpected(std::move(error));
    }
    // What stopped the opening, and the failed call's own path when it names
    // another than the store: named here, before the way past it.
    std::string cause = unopenable_store_cause(error);
    if (error.cause && !error.cause->path.empty() && error.cause->path != lossy_utf8(store))
      cause += "; " + error.cause->text();
    error.cause.reset();
    // The refusal's fixed text stays; what an opener said after it is said
    // here in its place.
    error.added.clear();
    error.way_out.reset();
    error.mark = FailureMark::none;
    error.add(fmt::format("the forward store {} could not be opened: {}", lossy_utf8(store), cause));
    error.set_way_out(recover_again(lossy_utf8(target.canonical_path), "; nothing was moved aside, and "));
    return std::unexpected(std::move(error));
  };
  if (!proves_damage(opened.error())) return passing(std::move(opened).error());
  std::string cause = unopenable_store_cause(opened.error());

  // The damaged store goes aside whole; the answers of its ended operations
  // that can still be read stay, in the store made anew in its place.
  const auto replace_store = [&]() -> Result<KeptAnswers> {
    const SalvagedRows ended = salvage_rows(control_fd->get(), kSetAsideForwardDirectory, kEndedOperations, 5);
    KeptAnswers answers{0, ended.whole};
    std::string reason = fmt::format("the forward store cannot be opened: {}", cause);
    if (ended.rows.empty()) {
      TOLO_TRY_VOID(move(store, std::move(reason)));
    } else {
      const auto set_damaged_aside = [&]() -> Result<void> {
        TOLO_TRY_VOID(move(store, reason));
        TOLO_TRY_VOID(flush_directory(join_path(pool, kQuarantineName)));
        return flush_directory(control);
      };
      const RebuiltStore made = TOLO_TRY(rebuild_store(control_fd->get(), control, root_identity, ended,
                                                       set_damaged_aside));
      answers.kept = made.kept;
      answers.whole = answers.whole && answers.kept == ended.rows.size();
      if (!made.damaged_set_aside) {
        // Where the damaged store now stands, kept under its own name.
        TOLO_TRY_VOID(move(rebuilt, std::move(reason), kSetAsideForwardDirectory));
        if (!recovery.moved.empty() && recovery.moved.back().path == rebuilt) recovery.moved.back().path = store;
      }
    }
    TOLO_TRY_VOID(flush_directory(join_path(pool, kQuarantineName)));
    TOLO_TRY_VOID(flush_directory(control));
    return answers;
  };

  if (!TOLO_TRY(operation_staged(control_fd->get(), control))) {
    const KeptAnswers answers = TOLO_TRY(replace_store());
    recovery.detail = std::string(kStoreMoved) + kept_answers_note(answers);
    return recovery;
  }

  // Staged: the records are what finishes the operation, so what stands
  // beside them goes first, and the store stays while it then opens.
  // Something else than a directory in the store's place holds no records.
  auto forward = open_directory_at(control_fd->get(), kSetAsideForwardDirectory);
  if (!forward && forward.error().value() != ENOTDIR) return cannot_read(forward.error().value(), store);
  const Obstacles obstacles = forward ? TOLO_TRY(find_obstacles(forward->get(), store)) : Obstacles{};
  if (!obstacles.entries.empty() && obstacles.database_sound) {
    for (const auto& [name, why] : obstacles.entries) TOLO_TRY_VOID(move(join_path(store, name), why));
    opened = open_forward_records(control_fd->get(), root_identity);
    if (opened || opened.error().code == ErrorCode::lock_unavailable) {
      recovery.detail = kObstaclesMoved;
      return recovery;
    }
    if (!proves_damage(opened.error())) return passing(std::move(opened).error());
    cause = unopenable_store_cause(opened.error());
  }

  // An operation that had made every change and was recording them is
  // finished from what it staged of its records.
  const std::optional<StagedRecords> records = TOLO_TRY(staged_records(control_fd->get(), control, descriptor, target));
  if (records) TOLO_TRY_VOID(finish_staged_records(control_fd->get(), control, descriptor, target, *records));

  // The database cannot be read: the operation's leftovers go before the
  // store, and are made durable before it moves, so that a stop between
  // them never leaves a journal beside a new store that knows nothing of it.
  // What the operation set aside was, as its journal says.
  // A call that failed reading it moves nothing on a guess at what it was.
  auto journal = read_journal_at(control_fd->get(), control);
  if (!journal && journal.error().failure.category() == std::system_category() && journal.error().failure)
    return fail(std::move(journal).error());
  const bool removes = journal && *journal && (**journal).operation == "remove";
  const bool writes = journal && *journal && !removes;
  const std::string_view whose = records ? "a forward operation finished from its staged records once its store "
                                            "could not be opened"
                                          : "a forward operation that cannot be finished without its store";
  TOLO_TRY_VOID(move(join_path(control, forward::kTransactionDirectory),
                     fmt::format("the transaction directory of {}", whose)));
  // Kept under a name of its own when the operation is unfinished: until
  // the same plan finishes it, what it may have written is named by nothing
  // else.
  TOLO_TRY_VOID(move(join_path(control, kJournalName), fmt::format("the journal of {}", whose),
                     records ? std::string_view{} : forward::kUnfinishedJournalName));
  TOLO_TRY_VOID(flush_directory(control));
  const KeptAnswers answers = TOLO_TRY(replace_store());
  recovery.detail = (records    ? records_finished(!records->ledger.empty(), !records->state.empty())
                     : writes   ? std::string(kStagedInstallMoved)
                     : removes  ? std::string(kStagedRemoveMoved)
                                : std::string(kStagedStoreMoved)) +
                    kept_answers_note(answers);
  return recovery;
}

}  // namespace tolo
