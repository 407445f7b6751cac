#include "setup-core/src/journal/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "model/backup_ref.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/json/decode.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

namespace {

constexpr json::Field kJournalFields[] = {
    {"schema_version", true},
    {"phase", true},
    {"operation_id", true},
    {"operation", true},
    {"plan_digest", true},
    {"target_precondition_digest", true},
    {"backup_ref"},
    {"target_scope"},
    {"created_paths"},
    {"written_fields"},
    {"moves_predecessor_stamp"},
};

json::Decoded<JournalPhase> decode_phase(const json::Value& value) {
  auto text = json::decode_string(value);
  if (!text) return std::unexpected(std::move(text).error());
  if (*text == "prepared") return JournalPhase::prepared;
  if (*text == "committed") return JournalPhase::committed;
  return std::unexpected(json::invalid_value(value, "\"prepared\" or \"committed\""));
}

json::Decoded<Journal> decode_journal(const json::Value& value) {
  Journal j;
  auto fault = json::decode_record(
      value, {"Journal", kJournalFields}, [&](std::size_t field, const json::Value& v) -> std::optional<json::DecodeError> {
        switch (field) {
          case 0: return json::store(j.schema_version, json::decode_u32(v));
          case 1: return json::store(j.phase, decode_phase(v));
          case 2: return json::store(j.operation_id, json::decode_string(v));
          case 3: return json::store(j.operation, json::decode_string(v));
          case 4: return json::store(j.plan_digest, json::decode_string(v));
          case 5: return json::store(j.target_precondition_digest, json::decode_string(v));
          case 6: return json::store(j.backup_ref, json::decode_nullable(v, json::decode_string));
          case 7: return json::store(j.target_scope, json::decode_nullable(v, json::decode_string));
          case 8: return json::store(j.created_paths, json::decode_nullable(v, json::decode_text_array));
          case 9: return json::store(j.written_fields, json::decode_nullable(v, written_fields_from_json));
          default: return json::store(j.moves_predecessor_stamp, json::decode_nullable(v, json::decode_bool));
        }
      });
  if (fault) return std::unexpected(std::move(*fault));
  return j;
}

std::string journal_path(std::string_view control_directory) { return join_path(control_directory, kJournalName); }

}  // namespace

std::string_view display_journal_phase(JournalPhase phase) {
  return phase == JournalPhase::prepared ? "prepared" : "committed";
}

json::Value journal_to_json(const Journal& j) {
  json::Object o;
  o.push("schema_version", j.schema_version);
  o.push("phase", display_journal_phase(j.phase));
  o.push("operation_id", j.operation_id);
  o.push("operation", j.operation);
  o.push("plan_digest", j.plan_digest);
  o.push("target_precondition_digest", j.target_precondition_digest);
  o.push("backup_ref", json::text_or_null(j.backup_ref));
  if (j.target_scope) o.push("target_scope", *j.target_scope);
  if (j.created_paths) o.push("created_paths", json::text_array(*j.created_paths));
  if (j.written_fields) o.push("written_fields", written_fields_to_json(*j.written_fields));
  if (j.moves_predecessor_stamp) o.push("moves_predecessor_stamp", *j.moves_predecessor_stamp);
  return o;
}

Result<void> write_journal(const Journal& journal, std::string_view control_directory) {
  const std::string bytes = TOLO_TRY(canonical_json(journal_to_json(journal)));
  return replace_file_atomically(journal_path(control_directory), bytes);
}

Result<Journal> publish_journal(Journal journal, std::string_view control_directory) {
  struct stat st {};
  if (::stat(journal_path(control_directory).c_str(), &st) == 0)
    return fail(ErrorCode::recovery_required, "a journal is already published; only recovery may resolve it");
  journal.phase = JournalPhase::prepared;
  TOLO_TRY_VOID(write_journal(journal, control_directory));
  return journal;
}

Result<Journal> commit_journal(Journal journal, std::string_view control_directory) {
  journal.phase = JournalPhase::committed;
  TOLO_TRY_VOID(write_journal(journal, control_directory));
  return journal;
}

Result<std::optional<Journal>> read_journal(std::string_view control_directory) {
  const std::string path = journal_path(control_directory);
  auto bytes = read_bounded_regular_file(path, kMaxJournalBytes);
  if (!bytes) {
    if (bytes.error().absent()) return std::optional<Journal>{};
    return fail(ProviderError{ErrorCode::recovery_required, fmt::format("a journal exists at {} but cannot be read", path),
                              bytes.error().cause});
  }
  json::ReadOptions options{.max_bytes = kMaxJournalBytes, .max_depth = 128, .duplicates = json::Duplicates::Refuse};
  auto journal = json::decode_text(*bytes, options, decode_journal);
  if (!journal)
    return fail(ProviderError{ErrorCode::recovery_required, fmt::format("a journal exists at {} but does not parse", path),
                              journal.error().display()});
  if (journal->schema_version != kJournalSchema)
    return fail(ErrorCode::recovery_required, "journal schema {} is not the {} this build writes",
                journal->schema_version, kJournalSchema);
  if (journal->backup_ref && !is_backup_slot_ref(*journal->backup_ref))
    return fail(ErrorCode::recovery_required, "journal backup reference {} is not valid", *journal->backup_ref);
  return std::optional<Journal>(std::move(*journal));
}

Result<void> clear_journal(std::string_view control_directory) {
  const std::string path = journal_path(control_directory);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno(ErrorCode::state_unavailable, errno, "cannot clear {}", path);
  }
  fsync_directory(control_directory);
  return {};
}

}  // namespace tolo
