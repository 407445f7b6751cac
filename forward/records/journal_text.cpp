#include "forward/records/journal_text.hpp"

#include "forward/records/stored_json.hpp"
#include "storage/digest/digest.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo::forward {

Journal expected_journal(const Admission& admission) {
  Journal journal;
  journal.schema_version = kJournalSchema;
  journal.phase = JournalPhase::prepared;
  journal.operation_id = admission.operation_id;
  journal.operation = admission.operation;
  journal.plan_digest = admission.plan_digest;
  journal.target_precondition_digest = admission.target_precondition_digest;
  journal.target_scope = admission.target_scope;
  return journal;
}

Result<Journal> decode_journal_text(std::string_view bytes) {
  const json::Value value =
      TOLO_TRY(parse_stored_json(bytes, target_file_limits::max_journal_bytes, json::Duplicates::KeepLast));
  auto read = journal_from_json(value);
  if (!read || read->schema_version != kJournalSchema) return configuration_changed();
  // The engine writes the admission's members alone: written again from
  // those, the journal must be the value that was read, so that a member of
  // any other name, or a form the writer never gives, is refused.
  Journal journal;
  journal.schema_version = read->schema_version;
  journal.phase = read->phase;
  journal.operation_id = std::move(read->operation_id);
  journal.operation = std::move(read->operation);
  journal.plan_digest = std::move(read->plan_digest);
  journal.target_precondition_digest = std::move(read->target_precondition_digest);
  journal.backup_ref = std::move(read->backup_ref);
  journal.target_scope = std::move(read->target_scope);
  if (!canonically_equal(journal_to_json(journal), value)) return configuration_changed();
  return journal;
}

bool journals_equal(const Journal& a, const Journal& b) {
  return a.schema_version == b.schema_version && a.phase == b.phase && a.operation_id == b.operation_id &&
         a.operation == b.operation && a.plan_digest == b.plan_digest &&
         a.target_precondition_digest == b.target_precondition_digest && a.backup_ref == b.backup_ref &&
         a.target_scope == b.target_scope;
}

}  // namespace tolo::forward
