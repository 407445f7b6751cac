#include "forward/records/journal_text.hpp"

#include "forward/records/stored_json.hpp"
#include "storage/digest/digest.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo::forward {

namespace {

std::unexpected<ProviderError> undecodable() { return std::unexpected(forward_configuration_changed_error()); }

// "prepared" or "committed", as a string or as an object whose one member
// of that name holds null.
bool read_phase(const json::Value& value, JournalPhase& out) {
  std::string_view name;
  if (value.is_string()) {
    name = value.as_string();
  } else if (value.is_object() && value.as_object().size() == 1 && value.as_object().members[0].value.is_null()) {
    name = value.as_object().members[0].key;
  } else {
    return false;
  }
  if (name == "prepared") out = JournalPhase::prepared;
  else if (name == "committed") out = JournalPhase::committed;
  else return false;
  return true;
}

bool read_string(const json::Value* value, std::string& out) {
  if (!value || !value->is_string()) return false;
  out = value->as_string();
  return true;
}

bool read_optional_string(const json::Value* value, std::optional<std::string>& out) {
  if (!value || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->as_string();
  return true;
}

}  // namespace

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
  if (!value.is_object()) return undecodable();
  // Members of other names are passed over here; the comparison below
  // refuses them.
  Journal journal;
  const json::Value* schema = value.find("schema_version");
  const json::Value* phase = value.find("phase");
  if (!schema || !schema->is_u64() || schema->as_u64() > 0xffffffffu || !phase || !read_phase(*phase, journal.phase) ||
      !read_string(value.find("operation_id"), journal.operation_id) ||
      !read_string(value.find("operation"), journal.operation) ||
      !read_string(value.find("plan_digest"), journal.plan_digest) ||
      !read_string(value.find("target_precondition_digest"), journal.target_precondition_digest) ||
      !read_optional_string(value.find("backup_ref"), journal.backup_ref) ||
      !read_optional_string(value.find("target_scope"), journal.target_scope))
    return undecodable();
  journal.schema_version = static_cast<std::uint32_t>(schema->as_u64());
  if (journal.schema_version != kJournalSchema) return undecodable();
  if (!canonically_equal(journal_to_json(journal), value)) return undecodable();
  return journal;
}

bool journals_equal(const Journal& a, const Journal& b) {
  return a.schema_version == b.schema_version && a.phase == b.phase && a.operation_id == b.operation_id &&
         a.operation == b.operation && a.plan_digest == b.plan_digest &&
         a.target_precondition_digest == b.target_precondition_digest && a.backup_ref == b.backup_ref &&
         a.target_scope == b.target_scope;
}

}  // namespace tolo::forward
