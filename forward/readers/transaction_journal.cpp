/*
 * Reads forward journals back, both the one published in the control directory and those that
 * recovery moved into the backup archive, and answers questions about the archived ones. The
 * archive questions rest on one scan, journals_kept_in_archive, which passes over entries that are
 * not forward journals and returns the rest with their archive names. Two callers reduce that list
 * to yes or no, and set_aside_operation_note turns the first blocking journal into a text telling
 * the user how to get past it. No result is cached: each call lists the archive again through the
 * control directory descriptor it is given.
 */
#include "forward/readers/transaction_journal.hpp"

#include "forward/records/journal_text.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "backups/backup_pool.hpp"
#include "backups/incomplete_slots.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/path_text.hpp"
#include "platform/unicode.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"
#include "storage/target_file_limits.hpp"
#include "storage/tree/tree_digest.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/identity_exclusions.hpp"
#include "model/operation.hpp"

namespace tolo::forward {

// The store's held directory is checked again before anything is read through its descriptor, so a
// failed check ends the call before the journal is looked at. A missing entry is a normal answer,
// while an entry that is there but does not decode is an error. The archive scan differs here,
// since it passes such entries over.
Result<std::optional<Journal>> decode_transaction_journal(const ForwardStore& store) {
  TOLO_TRY_VOID(recheck_held_directory(store));
  const Observation observed = TOLO_TRY(observe_entry_stably(store.control_fd(), kJournalName));
  if (!observed.file) return std::optional<Journal>();
  return std::optional<Journal>(TOLO_TRY(decode_journal_text(observed.content)));
}

Result<std::vector<KeptJournal>> journals_kept_in_archive(int control_fd, std::string_view kept_as) {
  // The path is relative to `control_fd`, so the scan stays within the control directory the
  // caller holds open.
  const std::string archive_path = join_path(kBackupPoolName, kQuarantineName);
  std::vector<KeptJournal> kept;
  auto archive = open_directory_at(control_fd, archive_path);
  if (!archive) {
    // The error number decides between an empty answer and a failure. Only a missing entry, a
    // non-directory or a symbolic link counts as no archive; anything else, such as EACCES, must
    // be reported, since an empty list would tell callers that no unfinished operation exists.
    const int err = archive.error().value();
    // Nothing there, or something no recovery made: no journal kept.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return kept;
    return std::unexpected(forward_error_at(err, control_fd, archive_path));
  }
  auto names = list_names_at(archive->get());
  if (!names) return std::unexpected(forward_error_at(names.error().failure.err, control_fd, archive_path));
  for (const std::string& name : *names) {
    // Accepts the kept name, a hyphen and at least one digit, with nothing after the digits. For
    // "journal.json" (12 characters), "journal.json-3" has 14 and passes, while "journal.json-"
    // has 13 and is skipped. The size test must come before the indexing at kept_as.size(). As the
    // match starts at the front, "unfinished-journal.json-1" is not taken for a "journal.json"
    // entry.
    if (!name.starts_with(kept_as) || name.size() < kept_as.size() + 2 || name[kept_as.size()] != '-' ||
        name.find_first_not_of("0123456789", kept_as.size() + 1) != std::string::npos)
      continue;
    auto observed = observe_entry_stably(archive->get(), name);
    if (!observed || !observed->file) continue;
    auto journal = decode_journal_text(observed->content);
    // A journal that names a backup belongs to the backup path, so only those without a
    // `backup_ref` are kept. The entry's name goes with it because the note has to point the user
    // at that very file.
    if (journal && !journal->backup_ref) kept.push_back(KeptJournal{name, std::move(*journal)});
  }
  return kept;
}

// Both the operation id and the plan digest must match, so the same operation under a new plan
// does not count here; planned_again_in_archive covers that case.
Result<bool> journal_kept_in_archive(int control_fd, std::string_view operation_id, std::string_view plan_digest,
                                     bool unfinished_only) {
  for (std::string_view kept_as : {kUnfinishedJournalName, kJournalName}) {
    // Relies on the unfinished name coming first in the list above: the loop breaks at the second
    // name, after the unfinished journals have been searched. Reversing the list would make
    // `unfinished_only` search nothing.
    if (unfinished_only && kept_as != kUnfinishedJournalName) break;
    for (const KeptJournal& kept : TOLO_TRY(journals_kept_in_archive(control_fd, kept_as)))
      if (kept.journal.operation_id == operation_id && kept.journal.plan_digest == plan_digest) return true;
  }
  return false;
}

// Walks the unfinished journals in listing order and returns at the first one that neither the
// request nor the database accounts for, so at most one operation is named per call. Errors from
// the archive and from SQLite are converted to protocol errors on the way out.
ProtocolResult<std::optional<std::string>> set_aside_operation_note(const HarnessDescriptor& descriptor,
                                                                    const ResolvedTarget& target, int control_fd,
                                                                    const RecordsDatabase* database,
                                                                    std::string_view operation_id,
                                                                    std::string_view plan_digest,
                                                                    std::string_view why,
                                                                    std::string_view operation) {
  const auto sqlite_failure = [](const SqliteError& error) {
    return std::unexpected(to_protocol_error(forward_error_from_sqlite(error)));
  };
  for (const KeptJournal& kept :
       TOLO_TRY_PROTOCOL(journals_kept_in_archive(control_fd, kUnfinishedJournalName))) {
    const Journal& journal = kept.journal;
    // Removes are never named. The caller's own operation is passed over when the plan is the
    // same, or when `operation` is given and matches. For example, a request under id "op-7" with
    // a new plan digest skips a kept install of "op-7" if `operation` is "install", but not if it
    // is empty or "replace".
    if (journal.operation == "remove" ||
        (journal.operation_id == operation_id &&
         (journal.plan_digest == plan_digest || (!operation.empty() && journal.operation == operation))))
      continue;
    // Without a database no row can vouch for a journal, so each one that got past the test above
    // is named.
    if (database) {
      // A row of its operation id: that plan, or the same operation planned
      // again once its plan was lost, which the store then holds.
      TOLO_TRY_PROTOCOL(begin_records_session(database->lock()));
      // count(*) yields one row even when nothing matches, so the column's value, not the presence
      // of a row, tells whether the store holds the operation.
      auto row = Statement::prepare(database->connection(), "SELECT count(*) FROM operations WHERE id=?1");
      if (!row) return sqlite_failure(row.error());
      for (auto bound : {row->bind_text(1, journal.operation_id)})
        if (!bound) return sqlite_failure(bound.error());
      auto stepped = row->step();
      if (!stepped) return sqlite_failure(stepped.error());
      const bool held = *stepped && row->column_int64(0) != 0;
      // The statement is finished before the answer is used, so an error reported only at that
      // point ends the call instead of letting the journal pass as held.
      if (auto finished = row->finish(); !finished) return sqlite_failure(finished.error());
      if (held) continue;
    }
    const std::string path =
        join_path(join_path(target.control_directory(), join_path(kBackupPoolName, kQuarantineName)), kept.name);
    // The id, the paths and the operation go through lossy_utf8 because the note is text for an
    // answer, while a file name or a journal member may hold other bytes. The comparisons and the
    // row lookup above use the raw values.
    const std::string id = lossy_utf8(journal.operation_id);
    const std::string root = lossy_utf8(target.canonical_path);
    // Computed only once a journal is to be named, so a call that finds none neither pays for the
    // digest nor fails on it.
    const DigestText release = TOLO_TRY(compute_provider_build_digest(descriptor));
    // Shared by both commands in the note, so that plan-operation and apply-operation name the
    // bundle with the same flags.
    const std::string bundle_flags =
        "--bundle <bundle-file> --bundle-format <bundle-format> --bundle-digest <bundle-digest> --artifact-digest "
        "<artifact-digest> --bundle-size <bundle-size>";
    // Arguments are numbered because several appear more than once; adding one in the middle of
    // the list shifts the numbers after it. `why` is placed directly after "records now" with no
    // space or punctuation, so the caller's text must bring its own.
    return std::optional<std::string>(fmt::format(
        "forward operation {0} ({1}) had not finished when recovery moved its forward store aside, and the files it "
        "changes may hold what it wrote, which nothing but its journal, kept at {2}, records now{3}: applying its plan "
        "again finishes it, and a forward remove then takes out what it wrote; should that plan be lost, the same {1} "
        "planned again under operation id {0} with the bundle it applied records what it wrote where each file holds "
        "exactly what that bundle puts there, and writes the rest, and a forward remove then takes it out: "
        "plan-operation --target {4} --json --operation {1} --recovery-mode forward {5} --provider-release-digest {6} "
        "--operation-id {0} --expires-at <expires-at>, then apply-operation --target {4} --json --plan <plan-file> "
        "--plan-digest <plan-digest> --provider-release-digest {6} {5}; the placeholders are the caller's: "
        "<bundle-file> that bundle, <bundle-format>, <bundle-digest>, <artifact-digest> and <bundle-size> its format, "
        "digests and size in bytes, <expires-at> a time to come such as 2030-01-01T00:00:00.000Z, <plan-file> a file "
        "holding the \"plan\" member of plan-operation's answer and <plan-digest> that answer's \"plan_digest\"; "
        "without that bundle, once what it wrote is out of those files, moving {2} out of the backup archive lets "
        "other operations go on",
        id, lossy_utf8(journal.operation), lossy_utf8(path), why, root, bundle_flags, release));
  }
  return std::optional<std::string>();
}

Result<bool> planned_again_in_archive(int control_fd, std::string_view operation_id, std::string_view operation) {
  // Any other operation, a remove included, is answered without opening the archive, so an
  // unreadable archive cannot fail it.
  if (operation != "install" && operation != "replace") return false;
  for (const KeptJournal& kept : TOLO_TRY(journals_kept_in_archive(control_fd, kUnfinishedJournalName)))
    if (kept.journal.operation_id == operation_id && kept.journal.operation == operation) return true;
  return false;
}

}  // namespace tolo::forward
