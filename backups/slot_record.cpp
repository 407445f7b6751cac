/*
 * Turns the record of a completed backup slot into JSON and back, and writes and reads its file in
 * the slot directory. One member table drives encoding and decoding, with the kept part of the
 * written-fields record handled beside it under its own key. Writing serialises, replaces the file
 * and then prunes the pool. Reading goes through a bounded open, a strict parse, a check that
 * schema version and snapshot agree, and a check of the stored paths, so a caller gets a record
 * only after all of these pass.
 */
#include "backups/slot_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "backups/backup_pool.hpp"
#include "backups/retention.hpp"
#include "home/provider_state/durable_path.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/record_table.hpp"
#include "platform/unicode.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/records/damage_proof.hpp"

namespace tolo {

namespace {

json::Value encode_ref(const BackupRef& ref) { return json::Value(ref); }

// The form is checked before the text is moved out, so a string that is not a slot reference fails
// the whole record at this member.
json::Decoded<BackupRef> decode_ref(const json::Value& v) {
  auto text = json::decode_string(v);
  if (!text) return std::unexpected(std::move(text).error());
  if (!is_backup_slot_ref(*text)) return std::unexpected(json::invalid_value(v, "a backup reference"));
  return std::move(*text);
}

// The members from native_snapshot on are written only when present; older
// records without the later ones still read.
using R = SlotRecord;
constexpr json::RecordMember<R> kSlotMembers[] = {
    json::member<&R::schema_version>("schema_version", json::required),
    json::member_with<&R::backup_ref, &encode_ref, &decode_ref>("backup_ref", json::required),
    json::member<&R::operation>("operation", json::required),
    json::member<&R::operation_id>("operation_id", json::required),
    json::member<&R::target_identity_digest>("target_identity_digest", json::required),
    json::member<&R::setup_id>("setup_id"),
    json::member<&R::setup_definition_digest>("setup_definition_digest"),
    json::member_with<&R::native_snapshot, &native_snapshot_to_json, &native_snapshot_from_json>(
        "native_snapshot", json::omit_when_absent),
    json::member<&R::previous_written_paths>("previous_written_paths", json::omit_when_absent),
    json::member_with<&R::previous_provider_state, &encode_provider_state, &decode_provider_state>(
        "previous_provider_state", json::omit_when_absent),
    json::member_with<&R::previous_written_fields, &written_fields_to_json, &written_fields_from_json>(
        "previous_written_fields", json::omit_when_absent),
    json::member_with<&R::previous_written_digests, &encode_written_digests, &decode_written_digests>("previous_written_digests",
                                                                                      json::omit_when_absent),
    json::member_with<&R::previous_written_key_digests, &encode_written_key_digests, &decode_written_key_digests>(
        "previous_written_key_digests", json::omit_when_absent),
};
// Both directions use this one table, so a member added to it is written and read alike. The
// kept-fields key is not in it, which is why the encoder and decoder below each handle that key
// themselves.
constexpr json::RecordTable kSlotRecord{kSlotMembers, json::Lenient{"SlotRecord"}};

// Beside the written-fields record's keys, what it keeps of the user's.
constexpr std::string_view kPreviousWrittenFieldsKept = "previous_written_fields_kept";

// Works in two passes over the same value: the table fills the record, then the kept fields are
// added to the written-fields record that the first pass decoded. The order matters, since the
// second pass works on that result.
json::Decoded<SlotRecord> decode_slot_record(const json::Value& value) {
  auto record = json::decode_record(kSlotRecord, value);
  if (!record) return record;
  if (auto fault = take_kept_fields(value, kPreviousWrittenFieldsKept, record->previous_written_fields))
    return std::unexpected(std::move(*fault));
  return record;
}

// Stops at the first path that fails. Absent members are skipped, so older records pass without
// them.
Result<void> check_slot_paths(const HarnessDescriptor& descriptor, const SlotRecord& r) {
  if (r.previous_written_paths) {
    for (const auto& path : *r.previous_written_paths) {
      TOLO_TRY_VOID(check_durable_relative_path(path));
      // These are a provider state's written paths carried over; restore and
      // recovery act on them, so they stay within the provider's surface.
      if (!within_declared_namespaces(path, descriptor)) return fail(invalid_durable_path_error(path));
    }
  }
  if (r.previous_provider_state) TOLO_TRY_VOID(check_provider_state_paths(*r.previous_provider_state, descriptor));
  if (r.previous_written_fields)
    TOLO_TRY_VOID(check_written_fields_paths(*r.previous_written_fields, descriptor));
  // Only the keys of the entries are checked here, not what each entry holds. A snapshot under
  // another version would slip past this test, so the caller compares version and snapshot first.
  if (r.schema_version == 2 && r.native_snapshot) {
    for (const auto& root : r.native_snapshot->roots) TOLO_TRY_VOID(check_durable_relative_path(root));
    for (const auto& ex : r.native_snapshot->excluded) TOLO_TRY_VOID(check_durable_relative_path(ex));
    for (const auto& [path, member] : r.native_snapshot->entries) TOLO_TRY_VOID(check_durable_relative_path(path));
  }
  return {};
}

}  // namespace

// The snapshot stays unset, which is what version 1 demands. Code that adds a snapshot must also
// set the version to 2, or reading the record back is refused.
SlotRecord new_slot_record(const BackupRef& ref, SlotRecordInputs inputs) {
  SlotRecord r;
  r.schema_version = 1;
  r.backup_ref = ref;
  r.operation = std::move(inputs.operation);
  r.operation_id = std::move(inputs.operation_id);
  r.target_identity_digest = std::move(inputs.target_identity_digest);
  r.setup_id = std::move(inputs.setup_id);
  r.setup_definition_digest = std::move(inputs.setup_definition_digest);
  // Assigning the plain vector makes the optional present even when it is empty, so "no paths
  // written" stays distinct from "not recorded".
  r.previous_written_paths = std::move(inputs.previous_written_paths);
  r.previous_provider_state = std::move(inputs.previous_provider_state);
  r.previous_written_fields = std::move(inputs.previous_written_fields);
  r.previous_written_digests = std::move(inputs.previous_written_digests);
  r.previous_written_key_digests = std::move(inputs.previous_written_key_digests);
  return r;
}

json::Value slot_record_to_json(const SlotRecord& record) {
  json::Value value = json::encode_record(kSlotRecord, record);
  put_kept_fields(value, kPreviousWrittenFieldsKept, record.previous_written_fields);
  return value;
}

Result<SlotRecord> write_slot_record(const HarnessDescriptor& descriptor, const BackupPool& pool,
                                     std::string_view slot_directory, SlotRecord record,
                                     const std::optional<BackupRef>& spared) {
  // Serialising comes first, so a record that cannot be encoded fails before the slot or the pool
  // is touched.
  const std::string bytes = TOLO_TRY(canonical_json(slot_record_to_json(record)));
  TOLO_TRY_VOID(replace_storage_file_atomically(join_path(slot_directory, kSlotRecordName), bytes));
  // Pruning waits until the record is in place, and is told this slot's own reference as well as
  // the spared one.
  TOLO_TRY_VOID(prune_pool(descriptor, pool, spared, record.backup_ref));
  return record;
}

Result<std::optional<SlotRecord>> read_slot_record(const HarnessDescriptor& descriptor, std::string_view slot_directory) {
  return read_slot_record_at(descriptor, -1, "", slot_directory);
}

Result<std::optional<SlotRecord>> read_slot_record_at(const HarnessDescriptor& descriptor, int pool_fd,
                                                      std::string_view pool, std::string_view slot_directory) {
  const std::string path = join_path(slot_directory, kSlotRecordName);
  const std::string shown = lossy_utf8(path);
  auto bytes = [&]() -> std::expected<std::string, FileFailure> {
    // O_NONBLOCK keeps the open from hanging when a FIFO without a writer stands at the name, and
    // O_NOCTTY keeps a terminal device there from becoming the controlling terminal.
    auto fd = open_in_pool(pool_fd, pool, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::unexpected(file_failure_from_errno(fd.error().value()));
    return read_bounded_open_file(fd->get(), kMaxSlotRecordBytes);
  }();
  if (!bytes) {
    if (bytes.error().absent()) return std::optional<SlotRecord>{};
    if (bytes.error().err == ELOOP) {
      // A link proves the record unreadable only where it is seen, at the
      // slot's name or at the record's, not followed.
      const auto linked = [&](std::string_view at) {
        auto st = stat_in_pool(pool_fd, pool, at);
        return st && S_ISLNK(st->st_mode);
      };
      // The slot's name is looked at before the record's. If neither shows a link now, for example
      // because it sits higher up or has since been replaced, the failure carries plain ELOOP
      // instead of claiming a wrong entry type.
      const bool seen = linked(slot_directory) || linked(path);
      return fail(with_failure(storage_link_error(path), seen ? wrong_entry_type() : errno_code(ELOOP)));
    }
    return fail(with_failure(cannot_read_file_error(shown, bytes.error()), failure_of(bytes.error())));
  }
  // The byte limit is the one the read used, 64 MiB. Repeated keys are refused, so a record cannot
  // hold two values for one member.
  json::ReadOptions options{.max_bytes = kMaxSlotRecordBytes, .max_depth = 128, .duplicates = json::Duplicates::Refuse};
  auto record = json::decode_text(*bytes, options, decode_slot_record);
  if (!record)
    return fail(ProviderError{ErrorCode::state_unavailable, fmt::format("{} does not parse as a backup record", shown),
                              record.error().display(), unparsable_content()});
  // Version 1 with a snapshot, version 2 without one and any other version, such as 3, all fail
  // here.
  bool schema_fits = (record->schema_version == 1 && !record->native_snapshot) ||
                     (record->schema_version == 2 && record->native_snapshot);
  if (!schema_fits)
    return fail(with_failure(ProviderError{ErrorCode::state_unavailable,
                                           fmt::format("backup schema {} does not match a supported recovery record",
                                                       record->schema_version),
                                           std::nullopt},
                             unparsable_content()));
  // A bad path keeps its own error but gets the same unparsable-content cause as a parse or schema
  // failure, so all three count as faults of the content, apart from failures to read the file.
  if (auto checked = check_slot_paths(descriptor, *record); !checked)
    return fail(with_failure(std::move(checked).error(), unparsable_content()));
  return std::optional<SlotRecord>(std::move(*record));
}

}  // namespace tolo
