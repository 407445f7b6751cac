#include "software/records/removal_record.hpp"

#include <algorithm>
#include <array>

#include "platform/json/strict_record.hpp"
#include "software/exposure/exposure_records.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/operation_rows.hpp"
#include "software/records/record_json.hpp"

namespace tolo {

namespace {

std::unexpected<ProviderError> inconsistent() { return std::unexpected(make_software_record_error()); }

std::optional<removal::Phase> parse_phase(std::string_view text) {
  using removal::Phase;
  if (text == "prepared") return Phase::prepared;
  if (text == "quarantined") return Phase::quarantined;
  if (text == "cleaned") return Phase::cleaned;
  return std::nullopt;
}

// What a removal withdraws was observed whole: every member has its stamp.
std::optional<Snapshot> deserialize_removal_snapshot(const json::Value& value) {
  std::optional<Snapshot> snapshot = deserialize_snapshot(value);
  if (snapshot && std::any_of(snapshot->entries.begin(), snapshot->entries.end(),
                              [](const ExposureEntry& entry) { return !entry.stamp; }))
    return std::nullopt;
  return snapshot;
}

}  // namespace

namespace removal {

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::prepared: return "prepared";
    case Phase::quarantined: return "quarantined";
    case Phase::cleaned: return "cleaned";
  }
  return "prepared";
}

}  // namespace removal

std::string write_removal_record_json(const removal::Record& record) {
  json::Object object;
  object.push("schema_version", record.schema_version);
  object.push("command", record.command);
  object.push("version", record.version);
  object.push("quarantine", record.quarantine);
  object.push("root_identity", identity_value(record.root_identity));
  object.push("receipt", receipt_value(record.receipt));
  object.push("exposure", record.exposure ? snapshot_value(*record.exposure) : json::Value(nullptr));
  object.push("phase", removal::phase_text(record.phase));
  object.push("operation", record.operation ? operation_binding_value(*record.operation) : json::Value(nullptr));
  return software_record_text(object);
}

Result<removal::Record> decode_removal_record(std::string_view payload) {
  const json::Value value = TOLO_TRY(parse_software_record(payload));
  static constexpr std::array<json::StrictField, 9> kFields = {{{"schema_version"},
                                                                {"command"},
                                                                {"version"},
                                                                {"quarantine"},
                                                                {"root_identity"},
                                                                {"receipt"},
                                                                {"exposure", false},
                                                                {"phase"},
                                                                {"operation", false}}};
  removal::Record record;
  const bool read = json::decode_strict_record(value, {kFields, 8}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return json::read_strict_u32(v, record.schema_version);
      case 1: return json::read_strict_text(v, record.command);
      case 2: return json::read_strict_text(v, record.version);
      case 3: return json::read_strict_text(v, record.quarantine);
      case 4: {
        auto identity = deserialize_identity(v);
        if (!identity) return false;
        record.root_identity = *identity;
        return true;
      }
      case 5: {
        auto receipt = deserialize_receipt(v);
        if (!receipt) return false;
        record.receipt = std::move(*receipt);
        return true;
      }
      case 6: {
        if (v.is_null()) return true;
        record.exposure = deserialize_removal_snapshot(v);
        return record.exposure.has_value();
      }
      case 7: {
        std::string text;
        if (!json::read_strict_text(v, text)) return false;
        auto phase = parse_phase(text);
        if (!phase) return false;
        record.phase = *phase;
        return true;
      }
      default: {
        if (v.is_null()) return true;
        record.operation = deserialize_operation_binding(v);
        return record.operation.has_value();
      }
    }
  });
  if (!read) return inconsistent();
  return record;
}

Result<void> check_removal_context(const PendingRemoval& pending) {
  return recheck_prefix_and_operation(pending.prefix_path, pending.prefix.get(), pending.record.root_identity,
                                      pending.record.operation);
}

Result<void> write_removal_record(const PendingRemoval& pending) {
  TOLO_TRY_VOID(check_removal_context(pending));
  const RecordRef key = removal_record_key(pending.record.command);
  TOLO_TRY(software_record_key(key));
  const std::string payload = write_removal_record_json(pending.record);
  if (payload.size() > record_writer_bound(RecordKind::removal)) return inconsistent();
  return write_software_record(pending.prefix.get(), key, payload);
}

}  // namespace tolo
