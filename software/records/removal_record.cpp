/*
 * Stores and reads the step record of a version removal, and answers what that removal withdraws
 * and where it sets damaged things aside. One member table drives both directions: a record
 * becomes compact JSON for its row, and a payload read back goes through the same table. Saving a
 * pending removal runs in a fixed order, with the prefix and operation confirmed first, then the
 * key and the size, and the row written last.
 */
#include "software/records/removal_record.hpp"

#include <algorithm>

#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/set_aside.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/operation_rows.hpp"
#include "software/records/record_json.hpp"

namespace tolo {

namespace {

// The names must match phase_text exactly; text that is none of the three makes the whole record
// fail to read, through NameCodec.
std::optional<removal::Phase> parse_removal_phase(std::string_view text) {
  using removal::Phase;
  if (text == "prepared") return Phase::prepared;
  if (text == "quarantined") return Phase::quarantined;
  if (text == "cleaned") return Phase::cleaned;
  return std::nullopt;
}

// What a removal withdraws was observed whole: every member has its stamp.
struct WholeSnapshotCodec {
  static json::Value encode(const Snapshot& snapshot) { return SnapshotCodec::encode(snapshot); }
  // The stamp rule is applied on reading only, so whoever fills `exposure` must see that no stamp
  // is null; a snapshot with gaps belongs in `damaged_exposure`, whose codec accepts them.
  static json::Decoded<Snapshot> decode(const json::Value& value) {
    auto snapshot = SnapshotCodec::decode(value);
    if (snapshot && std::any_of(snapshot->entries.begin(), snapshot->entries.end(),
                                [](const ExposureEntry& entry) { return !entry.stamp; }))
      return std::unexpected(json::invalid_value(value, "a snapshot with every stamp"));
    return snapshot;
  }
};

// Older builds wrote the record without "operation": its array form may end
// before it. The members a repair adds are left out when they do not apply,
// so that a record without them reads in older builds too.
using RR = removal::Record;
constexpr json::RecordMember<RR> kRemovalMembers[] = {
    json::member<&RR::schema_version>("schema_version", json::required),
    json::member<&RR::command>("command", json::required),
    json::member<&RR::version>("version", json::required),
    json::member<&RR::quarantine>("quarantine", json::required),
    json::member<&RR::root_identity, IdentityObjectCodec>("root_identity", json::required),
    json::member<&RR::receipt, ReceiptCodec>("receipt", json::required),
    json::member<&RR::exposure, WholeSnapshotCodec>("exposure"),
    json::member<&RR::phase, NameCodec<&removal::phase_text, &parse_removal_phase>>("phase", json::required),
    json::member<&RR::operation, OperationBindingCodec>("operation"),
    json::member<&RR::damaged_identity, IdentityObjectCodec>("damaged_identity", json::omit_when_absent),
    json::member<&RR::damaged_exposure, SnapshotCodec>("damaged_exposure", json::omit_when_absent),
    json::member<&RR::tree_absent>("tree_absent", json::omit_when_absent),
};
// Eight is the count of members up to `phase`: an array of eight values reads with `operation` and
// the rest absent, while one of seven lacks the phase and is refused.
constexpr json::RecordTable kRemovalRecord{kRemovalMembers,
                                    software_record_rules(json::Forms::object_or_array, json::Unknown::refuse, 8)};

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

// The pointer leads into `record` itself, so it must not outlive the record or a change to either
// member.
const Snapshot* withdrawn_exposure(const removal::Record& record) {
  if (record.exposure) return &*record.exposure;
  if (record.damaged_exposure) return &*record.damaged_exposure;
  return nullptr;
}

// A damaged exposure without a foreign member gives none unless the tree was damaged too; a
// damaged tree is enough alone.
std::optional<std::string> removal_set_aside(const removal::Record& record) {
  const bool foreign = record.damaged_exposure && holds_foreign_member(*record.damaged_exposure);
  if (!record.damaged_identity && !foreign) return std::nullopt;
  return set_aside_directory(record.quarantine);
}

std::string write_removal_record_json(const removal::Record& record) { return encode_software_record(kRemovalRecord, record); }

Result<removal::Record> decode_removal_record(std::string_view payload) {
  return decode_software_record(kRemovalRecord, payload);
}

Result<void> check_removal_context(const PendingRemoval& pending) {
  return recheck_prefix_and_operation(pending.prefix_path, pending.prefix.get(), pending.record.root_identity,
                                      pending.record.operation);
}

Result<void> write_removal_record(const PendingRemoval& pending) {
  TOLO_TRY_VOID(check_removal_context(pending));
  const RecordRef key = removal_record_key(pending.record.command);
  // Only the check matters here; write_software_record builds the key again for its own use.
  TOLO_TRY(software_record_key(key));
  const std::string payload = write_removal_record_json(pending.record);
  if (payload.size() > record_writer_bound(RecordKind::removal)) return record_inconsistent();
  return write_software_record(pending.prefix.get(), key, payload);
}

}  // namespace tolo
