#include "software/records/installation_record.hpp"

#include <array>

#include "platform/json/strict_record.hpp"
#include "software/exposure/exposure_observation.hpp"
#include "software/exposure/exposure_records.hpp"
#include "software/observation/tree_observation.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/operation_rows.hpp"
#include "software/records/receipt.hpp"
#include "software/records/record_json.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {

namespace {

std::unexpected<ProviderError> inconsistent() { return std::unexpected(make_software_record_error()); }

json::Value optional_identity(const std::optional<Identity>& identity) {
  return identity ? identity_value(*identity) : json::Value(nullptr);
}

std::optional<installation::Phase> parse_phase(std::string_view text) {
  using installation::Phase;
  if (text == "preparing") return Phase::preparing;
  if (text == "extracting") return Phase::extracting;
  if (text == "promoting") return Phase::promoting;
  if (text == "promoted") return Phase::promoted;
  return std::nullopt;
}

bool read_optional_identity(const json::Value& v, std::optional<Identity>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  out = deserialize_identity(v);
  return out.has_value();
}

}  // namespace

namespace installation {

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::preparing: return "preparing";
    case Phase::extracting: return "extracting";
    case Phase::promoting: return "promoting";
    case Phase::promoted: return "promoted";
  }
  return "preparing";
}

}  // namespace installation

std::string write_installation_record_json(const installation::Record& record) {
  json::Object object;
  object.push("schema_version", record.schema_version);
  object.push("command", record.command);
  object.push("version", record.version);
  object.push("member", record.member);
  object.push("stage", record.stage);
  object.push("quarantine", record.quarantine);
  object.push("root_identity", identity_value(record.root_identity));
  object.push("stage_identity", optional_identity(record.stage_identity));
  object.push("previous_identity", optional_identity(record.previous_identity));
  object.push("previous_digest", json::text_or_null(record.previous_digest));
  object.push("previous_entries", record.previous_entries ? entries_value(*record.previous_entries) : json::Value(nullptr));
  object.push("legacy", record.legacy);
  object.push("artifact_sha256", record.artifact_sha256);
  object.push("sealed_digest", json::text_or_null(record.sealed_digest));
  object.push("phase", installation::phase_text(record.phase));
  object.push("launch", snapshot_value(record.launch));
  object.push("operation", record.operation ? operation_binding_value(*record.operation) : json::Value(nullptr));
  object.push("files", record.files ? json::Value(*record.files) : json::Value(nullptr));
  return software_record_text(object);
}

Result<installation::Record> decode_installation_record(std::string_view payload) {
  const json::Value value = TOLO_TRY(parse_software_record(payload));
  static constexpr std::array<json::StrictField, 18> kFields = {{{"schema_version"},
                                                                 {"command"},
                                                                 {"version"},
                                                                 {"member"},
                                                                 {"stage"},
                                                                 {"quarantine"},
                                                                 {"root_identity"},
                                                                 {"stage_identity", false},
                                                                 {"previous_identity", false},
                                                                 {"previous_digest", false},
                                                                 {"previous_entries", false},
                                                                 {"legacy"},
                                                                 {"artifact_sha256"},
                                                                 {"sealed_digest", false},
                                                                 {"phase"},
                                                                 {"launch"},
                                                                 {"operation", false},
                                                                 {"files", false}}};
  installation::Record record;
  const bool read = json::decode_strict_record(value, {kFields, 16}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return json::read_strict_u32(v, record.schema_version);
      case 1: return json::read_strict_text(v, record.command);
      case 2: return json::read_strict_text(v, record.version);
      case 3: return json::read_strict_text(v, record.member);
      case 4: return json::read_strict_text(v, record.stage);
      case 5: return json::read_strict_text(v, record.quarantine);
      case 6: {
        auto identity = deserialize_identity(v);
        if (!identity) return false;
        record.root_identity = *identity;
        return true;
      }
      case 7: return read_optional_identity(v, record.stage_identity);
      case 8: return read_optional_identity(v, record.previous_identity);
      case 9: return read_optional_text(v, record.previous_digest);
      case 10: {
        if (v.is_null()) return true;
        record.previous_entries = deserialize_entries(v);
        return record.previous_entries.has_value();
      }
      case 11: return json::read_strict_bool(v, record.legacy);
      case 12: return json::read_strict_text(v, record.artifact_sha256);
      case 13: return read_optional_text(v, record.sealed_digest);
      case 14: {
        std::string text;
        if (!json::read_strict_text(v, text)) return false;
        auto phase = parse_phase(text);
        if (!phase) return false;
        record.phase = *phase;
        return true;
      }
      case 15: {
        auto snapshot = deserialize_snapshot(v);
        if (!snapshot) return false;
        record.launch = std::move(*snapshot);
        return true;
      }
      case 16: {
        if (v.is_null()) return true;
        record.operation = deserialize_operation_binding(v);
        return record.operation.has_value();
      }
      default: {
        if (v.is_null()) return true;
        std::uint64_t files = 0;
        if (!json::read_strict_u64(v, files)) return false;
        record.files = files;
        return true;
      }
    }
  });
  if (!read) return inconsistent();
  return record;
}

Result<void> write_installation_record(const RecordedInstallation& installation) {
  const installation::Record& record = installation.record;
  TOLO_TRY_VOID(recheck_prefix_and_operation(installation.prefix_path, installation.prefix.get(), record.root_identity,
                                             record.operation));
  const RecordRef key = installation_record_key(record.command);
  TOLO_TRY(software_record_key(key));
  const std::string payload = write_installation_record_json(record);
  if (payload.size() > record_writer_bound(RecordKind::installation)) return inconsistent();
  return write_software_record(installation.prefix.get(), key, payload);
}

Result<void> check_installation_record(const RecordedInstallation& installation, std::string_view command) {
  using installation::Phase;
  const installation::Record& r = installation.record;
  if (r.schema_version != 4 && r.schema_version != 5) return inconsistent();
  if (r.schema_version == 4 && (r.operation || r.files)) return inconsistent();
  if (r.files && (*r.files < 1 || *r.files > kInstalledFilesLimit)) return inconsistent();
  if (!r.files && r.operation && (r.phase == Phase::promoting || r.phase == Phase::promoted)) return inconsistent();
  if (r.stage_identity.has_value() == (r.phase == Phase::preparing)) return inconsistent();
  if (r.command != command || !is_sha256_digest(r.artifact_sha256)) return inconsistent();
  const bool previous = r.previous_identity.has_value();
  if (r.previous_digest.has_value() != previous || r.previous_entries.has_value() != previous) return inconsistent();
  if (r.previous_digest && !is_sha256_digest(*r.previous_digest)) return inconsistent();
  if (!previous && r.legacy) return inconsistent();
  if (!is_plain_name(r.version) || !is_plain_name(r.stage) || !is_plain_name(r.quarantine)) return inconsistent();
  if (!r.stage.starts_with(".incoming-" + r.command + "-") || !r.quarantine.starts_with(".replaced-" + r.command + "-"))
    return inconsistent();
  if (!is_plain_relative_path(r.member)) return inconsistent();
  if (TOLO_TRY(stat_identity(installation.prefix.get())) != r.root_identity) return inconsistent();
  if (r.previous_entries) {
    auto digest = digest_receipt_entries(*r.previous_entries);
    if (!digest || *digest != *r.previous_digest) return inconsistent();
  }
  TOLO_TRY_VOID(verify_exposure_snapshot(r.launch, installation.prefix_path, command));
  if (r.operation) TOLO_TRY_VOID(validate_operation_binding(*r.operation));
  return {};
}

}  // namespace tolo
