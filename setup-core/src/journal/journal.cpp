#include "setup-core/src/journal/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/backup_ref.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/record_table.hpp"
#include "platform/unicode.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/records/damage_proof.hpp"

namespace tolo {

namespace {

json::Decoded<JournalPhase> decode_phase(const json::Value& value) {
  auto text = json::decode_string(value);
  if (!text) return std::unexpected(std::move(text).error());
  if (*text == "prepared") return JournalPhase::prepared;
  if (*text == "committed") return JournalPhase::committed;
  return std::unexpected(json::invalid_value(value, "\"prepared\" or \"committed\""));
}

// The members after backup_ref came with later builds: written only when
// set, so a journal without them reads as before.
using J = Journal;
constexpr json::RecordMember<J> kJournalMembers[] = {
    json::member<&J::schema_version>("schema_version", json::required),
    json::member_with<&J::phase, &display_journal_phase, &decode_phase>("phase", json::required),
    json::member<&J::operation_id>("operation_id", json::required),
    json::member<&J::operation>("operation", json::required),
    json::member<&J::plan_digest>("plan_digest", json::required),
    json::member<&J::target_precondition_digest>("target_precondition_digest", json::required),
    json::member<&J::backup_ref>("backup_ref"),
    json::member<&J::target_scope>("target_scope", json::omit_when_absent),
    json::member<&J::created_paths>("created_paths", json::omit_when_absent),
    json::member_with<&J::written_fields, &written_fields_to_json, &written_fields_from_json>("written_fields",
                                                                                              json::omit_when_absent),
    json::member<&J::moves_predecessor_stamp>("moves_predecessor_stamp", json::omit_when_absent),
    json::member<&J::holds_restore_source>("holds_restore_source", json::omit_when_absent),
    json::member<&J::prior_contents>("prior_contents", json::omit_when_absent),
};
constexpr json::RecordTable kJournal{kJournalMembers, json::Lenient{"Journal"}};

// Beside the record's keys, what it keeps of the user's.
constexpr std::string_view kWrittenFieldsKept = "written_fields_kept";

std::string journal_path(std::string_view control_directory) { return join_path(control_directory, kJournalName); }

}  // namespace

std::string_view display_journal_phase(JournalPhase phase) {
  return phase == JournalPhase::prepared ? "prepared" : "committed";
}

json::Decoded<Journal> journal_from_json(const json::Value& value) {
  auto journal = json::decode_record(kJournal, value);
  if (!journal) return journal;
  if (auto fault = take_kept_fields(value, kWrittenFieldsKept, journal->written_fields))
    return std::unexpected(std::move(*fault));
  return journal;
}

json::Value journal_to_json(const Journal& journal) {
  json::Value value = json::encode_record(kJournal, journal);
  put_kept_fields(value, kWrittenFieldsKept, journal.written_fields);
  return value;
}

Result<void> write_journal_at(const Journal& journal, int control_fd, std::string_view control_directory) {
  const std::string bytes = TOLO_TRY(canonical_json(journal_to_json(journal)));
  return replace_file_in_directory(control_fd, journal_path(control_directory), bytes);
}

Result<Journal> publish_journal_at(Journal journal, int control_fd, std::string_view control_directory) {
  // Looked for without following a link; a look that failed proves no
  // journal absent, and is recovery_required too, so that the caller
  // withdraws nothing that may be another change's.
  if (auto standing = entry_stands_at(control_fd, kJournalName); !standing)
    return fail(failed_look_error(journal_path(control_directory), standing.error().value()));
  else if (*standing)
    return fail(ErrorCode::recovery_required, "a journal is already published; only recovery may resolve it");
  journal.phase = JournalPhase::prepared;
  TOLO_TRY_VOID(write_journal_at(journal, control_fd, control_directory));
  return journal;
}

Result<Journal> commit_journal_at(Journal journal, int control_fd, std::string_view control_directory) {
  journal.phase = JournalPhase::committed;
  TOLO_TRY_VOID(write_journal_at(journal, control_fd, control_directory));
  return journal;
}

namespace {

// The journal open at `fd` (its path `path` only names it), read and
// checked as read_journal says.
Result<std::optional<Journal>> decode_open_journal(int fd, const std::string& path,
                                                   std::string_view control_directory) {
  auto bytes = read_bounded_open_file(fd, kMaxJournalBytes);
  if (!bytes) {
    // A directory or a FIFO there holds no journal and never will: like a
    // link there, it is recovery's to move aside.
    const FileFailure& failure = bytes.error();
    const bool wrong_type = failure.seen && (failure.err == EISDIR || failure.err == EINVAL);
    ProviderError error{ErrorCode::recovery_required,
                        fmt::format("a journal exists at {} but cannot be read: {}", path, failure.system_worded_cause()),
                        failure.cause, failure.seen ? std::error_code() : errno_code(failure.err)};
    if (!failure.seen) error.failed_call = {failure.err};
    if (wrong_type)
      error.set_way_out(Clause{fmt::format("run recover-operation --target {} --json to move it aside",
                                           lossy_utf8(parent_path(control_directory).value_or("")))});
    return fail(std::move(error));
  }
  // Bytes read whole that are no journal prove it damaged: recovery keeps
  // it in the backup archive and judges what it journaled from what stands.
  // A journal of another schema is a whole one of another build's, and stays.
  const auto damaged = [&](ProviderError error) {
    error.set_way_out(Clause{fmt::format("recover-operation --target {} --json moves it aside into the backup "
                                         "archive, and the command can then be run again",
                                         lossy_utf8(parent_path(control_directory).value_or("")))});
    return fail(with_failure(std::move(error), unparsable_content()));
  };
  json::ReadOptions options{.max_bytes = kMaxJournalBytes, .max_depth = 128, .duplicates = json::Duplicates::Refuse};
  auto journal = json::decode_text(*bytes, options, journal_from_json);
  if (!journal)
    return damaged(ProviderError{ErrorCode::recovery_required,
                                 fmt::format("a journal exists at {} but does not parse", path),
                                 journal.error().display()});
  if (journal->schema_version != kJournalSchema)
    return fail(ErrorCode::recovery_required, "journal schema {} is not the {} this build writes",
                journal->schema_version, kJournalSchema);
  for (const auto& ref : {journal->backup_ref, journal->holds_restore_source})
    if (ref && !is_backup_slot_ref(*ref))
      return damaged(ProviderError{ErrorCode::recovery_required,
                                   fmt::format("journal backup reference {} is not valid", *ref)});
  return std::optional<Journal>(std::move(*journal));
}

// Only the open failed: whether a journal stands there is not known.
ProviderError unopened_journal_error(int err, const std::string& path) {
  ProviderError error{ErrorCode::recovery_required, fmt::format("cannot open {}: {}", path, errno_text(err)),
                      errno_text(err), errno_code(err)};
  error.failed_call = {err, "opened"};
  error.set_way_out(run_again_clause("once it can be opened, the command can be run again"));
  return error;
}

}  // namespace

Result<std::optional<Journal>> read_journal(std::string_view control_directory) {
  const std::string path = journal_path(control_directory);
  auto fd = open_link_free(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    const int err = fd.error().value();
    if (err == ENOENT) return std::optional<Journal>{};
    if (err == ELOOP) {
      // The control directory is the target's own.
      if (auto st = stat_link_free(path); st && S_ISLNK(st->st_mode))
        return fail(linked_record_error(path, parent_path(control_directory).value_or("")));
      return fail(storage_link_error(path));
    }
    return fail(unopened_journal_error(err, path));
  }
  return decode_open_journal(fd->get(), path, control_directory);
}

Result<std::optional<Journal>> read_journal_at(int control_fd, std::string_view control_directory) {
  if (control_fd < 0) return std::optional<Journal>{};
  const std::string path = journal_path(control_directory);
  auto fd = open_beneath(control_fd, kJournalName, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    const int err = fd.error().value();
    if (err == ENOENT) return std::optional<Journal>{};
    // Opened without following a link from the directory itself: only the
    // journal's own name can be one.
    if (err == ELOOP) {
      struct stat st {};
      if (::fstatat(control_fd, std::string(kJournalName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return fail(linked_record_error(path, parent_path(control_directory).value_or("")));
    }
    return fail(unopened_journal_error(err, path));
  }
  return decode_open_journal(fd->get(), path, control_directory);
}

Result<HeldControlDirectory> hold_control_directory_with_root(const ResolvedTarget& target) {
  const std::string path = journal_path(target.control_directory());
  HeldControlDirectory held;
  auto root = open_link_free(target.canonical_path, O_PATH | O_DIRECTORY);
  if (!root) {
    const int err = root.error().value();
    if (err == ENOENT) return held;
    if (err == ELOOP) return fail(storage_link_error(path));
    return fail(unopened_journal_error(err, path));
  }
  held.root = std::move(*root);
  auto control = open_directory_held_or_at(held.root->get(), target.canonical_path, target.control_directory_name);
  if (!control) {
    int err = control.error().value();
    if (err == ENOENT) return held;
    // An O_DIRECTORY open of a link reports ENOTDIR; the name is looked at
    // beneath the root just opened, never by its path again.
    struct stat st {};
    if (err == ENOTDIR &&
        ::fstatat(held.root->get(), target.control_directory_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      err = ELOOP;
    if (err == ELOOP) return fail(storage_link_error(path));
    return fail(unopened_journal_error(err, path));
  }
  held.control = std::move(*control);
  return held;
}

Result<std::optional<UniqueFd>> hold_control_directory(const ResolvedTarget& target) {
  HeldControlDirectory held = TOLO_TRY(hold_control_directory_with_root(target));
  return std::move(held.control);
}

ProviderError linked_record_error(std::string_view path, std::string_view target_root) {
  ProviderError error = storage_link_error(path);
  error.code = ErrorCode::recovery_required;
  error.set_way_out(Clause{fmt::format("run recover-operation --target {} --json to move it aside", lossy_utf8(target_root))});
  return error;
}

Result<void> clear_journal(std::string_view control_directory) {
  const std::string path = journal_path(control_directory);
  if (auto removed = remove_link_free_file(path); !removed) {
    const int err = removed.error().value();
    if (err == ENOENT) return {};
    if (err == ELOOP) return fail(storage_link_error(path));
    return fail_call(ErrorCode::state_unavailable, err, "cannot clear {}", path);
  }
  // remove_link_free_file flushes the directory: until the removal is
  // flushed the journal may come back after a crash, so a failed flush is a
  // failed clear.
  return {};
}

Result<void> clear_journal_at(int control_fd, std::string_view control_directory) {
  int err = remove_entry(control_fd, kJournalName);
  if (err == ENOENT) return {};
  // Until the removal is flushed the journal may come back after a crash,
  // so a failed flush is a failed clear, as clear_journal has it.
  if (err == 0) err = fsync_directory_at(control_fd);
  if (err != 0) return fail_call(ErrorCode::state_unavailable, err, "cannot clear {}", journal_path(control_directory));
  return {};
}

std::string placed_notes_path(std::string_view control_directory) {
  return join_path(control_directory, kPlacedNotesName);
}

Result<void> clear_placed_notes(std::string_view control_directory) {
  const std::string path = placed_notes_path(control_directory);
  if (auto removed = remove_link_free_file(path); !removed) {
    const int err = removed.error().value();
    if (err == ENOENT) return {};
    return fail_call(ErrorCode::state_unavailable, err, "cannot remove {}", path);
  }
  return {};
}

Result<void> clear_placed_notes_at(int control_fd, std::string_view control_directory) {
  int err = remove_entry(control_fd, kPlacedNotesName);
  if (err == ENOENT) return {};
  if (err == 0) err = fsync_directory_at(control_fd);
  if (err != 0)
    return fail_call(ErrorCode::state_unavailable, err, "cannot remove {}", placed_notes_path(control_directory));
  return {};
}

}  // namespace tolo
