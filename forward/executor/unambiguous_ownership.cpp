#include "forward/executor/unambiguous_ownership.hpp"

#include "forward/changes/change_set.hpp"
#include "forward/changes/ledger.hpp"
#include "home/config_edit/structured_edit.hpp"
#include "home/written_fields/configuration_ownership.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/target_writes/structured_contributions.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/stable_read.hpp"

namespace tolo::forward {

namespace {

// With the provider state file absent: the completed forward install or
// replace whose row keeps the ledger written-fields.json holds, which proves
// the state file that stood beside that record lost. None without a
// record, a store, or such a row; a failed read is its error.
// `unproven_whole`, where given, is set when that record names no keys and
// nothing in the store (none at all, or no row proving either way) tells an
// install that wrote files whole from a remove that took them out.
ProtocolResult<std::optional<LostStateWriter>> lost_forward_state(const HarnessDescriptor& descriptor,
                                                                  const ResolvedTarget& target,
                                                                  const RecordsDatabase* store,
                                                                  bool* unproven_whole = nullptr) {
  const Observation record = TOLO_TRY_PROTOCOL(
      read_file_stably(target.canonical_path, join_path(descriptor.control_directory, kWrittenFieldsName)));
  if (!record.file) return std::optional<LostStateWriter>();
  const std::optional<OwnedKeys> ledger = parse_ledger(record.content);
  if (!ledger) return std::optional<LostStateWriter>();
  std::optional<RecordsDatabase> opened;
  if (!store) {
    opened = TOLO_TRY_PROTOCOL(open_forward_records_to_read(target));
    if (!opened) {
      if (unproven_whole) *unproven_whole = ledger->empty();
      return std::optional<LostStateWriter>();
    }
    store = &*opened;
  }
  bool removed_last = false;
  std::optional<LostStateWriter> writer = TOLO_TRY_PROTOCOL(find_lost_state_writer(*store, *ledger, &removed_last));
  if (unproven_whole) *unproven_whole = ledger->empty() && !writer && !removed_last;
  return writer;
}

}  // namespace

ProtocolResult<bool> whole_files_unproven(const HarnessDescriptor& descriptor, const LoadedProviderState& state,
                                          const ResolvedTarget& target, const RecordsDatabase* store) {
  if (state.kind != LoadedProviderState::Kind::absent) return false;
  bool unproven = false;
  TOLO_TRY(lost_forward_state(descriptor, target, store, &unproven));
  return unproven;
}

ProtocolResult<std::optional<LostStateWriter>> require_unambiguous_ownership(const HarnessDescriptor& descriptor,
                                                                             const LoadedProviderState& state,
                                                                             const ResolvedTarget& target,
                                                                             const BundleClaim* claim,
                                                                             const RecordsDatabase* store) {
  // The state file lost beside a record a forward install or replace left:
  // that install planned again proves what stands as its own; anything else
  // (a remove, or another bundle, which would leave what the lost state
  // alone named to no record) would act on files and values nothing proves
  // any more.
  if (state.kind == LoadedProviderState::Kind::absent)
    if (const std::optional<LostStateWriter> writer = TOLO_TRY(lost_forward_state(descriptor, target, store))) {
      if (claim && (!writer->bundle || !writer->bundle->bundle_digest ||
                    *writer->bundle->bundle_digest == claim->bundle_digest))
        return writer;
      const std::string file = lossy_utf8(join_path(target.canonical_path, descriptor.state_file));
      return std::unexpected(forward_plan_mismatch_error(fmt::format(
          "{} is missing, and the forward records show that forward operation {} ({}) completed, leaving "
          "written-fields.json as it stands beside the provider state it wrote, the one record of the files it "
          "wrote whole and of the values it wrote under the keys it owns; no effect was made; {}",
          file, lossy_utf8(writer->operation_id), writer->operation,
          TOLO_TRY(lost_state_road(descriptor, lossy_utf8(target.canonical_path), &*writer)))));
    }
  auto ownership = read_configuration_ownership(descriptor, target.canonical_path, state);
  if (ownership && !ownership->is_null()) return std::optional<LostStateWriter>();
  // A record rebuilt after it was lost enters the files whose keys nothing
  // proves as unproven, for this provider's own state of this target: the
  // change derivation takes back what proves to be this provider's there,
  // or names the road that does.
  if (const ProviderState* current = state.current_state();
      ownership && current && current->provider_id == descriptor.provider_id &&
      current->harness_id == descriptor.harness_id && current->canonical_target == target.canonical_path)
    if (auto record = read_written_fields(descriptor, target.canonical_path); record && !unproven_paths(*record).empty())
      return std::optional<LostStateWriter>();
  // A damaged written-fields record is named as every command names it;
  // a read of a sound one that failed, by the call that failed.
  ProviderRecords records(descriptor, target.canonical_path, state);
  if (auto damaged = damaged_written_fields_refusal(
          descriptor, target,
          fmt::format("recover-operation --target {} --json moves it aside, and its answer says what follows",
                      lossy_utf8(target.canonical_path)),
          records))
    return std::unexpected(std::move(*damaged));
  if (!ownership) return std::unexpected(to_protocol_error(std::move(ownership).error()));
  // The state file deleted, and nothing left proves which install wrote the
  // record of keys that outlives it: only that install planned again gets
  // past it, taking back nothing but what holds exactly what its bundle
  // puts there; anything else is refused, naming it.
  if (state.kind == LoadedProviderState::Kind::absent)
    if (auto record = read_written_fields(descriptor, target.canonical_path); record && !record->empty()) {
      if (claim) return std::optional<LostStateWriter>();
      const std::string file = lossy_utf8(join_path(target.canonical_path, descriptor.state_file));
      return std::unexpected(forward_plan_mismatch_error(fmt::format(
          "{} is missing, and written-fields.json still names keys this provider owns in {}, which only that file "
          "records as written, and no completed forward install or replace in the forward records keeps that "
          "record, so nothing proves which install wrote it and no forward change can tell which files and keys of "
          "the target are this provider's; no effect was made; {}",
          file, lossy_utf8(record->begin()->first),
          TOLO_TRY(lost_state_road(descriptor, lossy_utf8(target.canonical_path), nullptr)))));
    }
  return plan_mismatch();
}

}  // namespace tolo::forward
