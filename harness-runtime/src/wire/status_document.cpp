#include "harness-runtime/src/wire/status_document.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "backups/completed_slots.hpp"
#include "backups/pool_location.hpp"
#include "backups/restore_source.hpp"
#include "backups/slot_hold.hpp"
#include "forward/executor/unambiguous_ownership.hpp"
#include "forward/store/engine_view.hpp"
#include "home/instruction_region/instruction_surface.hpp"
#include "home/instruction_region/region_text.hpp"
#include "home/written_fields/configuration_ownership.hpp"
#include "home/native/native_file_set.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/target_files.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/plan/scope_binding.hpp"
#include "setup-core/src/apply/target_observation.hpp"
#include "setup-core/src/journal/held_control_files.hpp"
#include "setup-core/src/journal/journaled_slot.hpp"
#include "model/identity_exclusions.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/tree/tree_digest.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/held_root.hpp"

namespace tolo {

namespace {

bool status_readable(const std::string& path) {
  struct stat st {};
  return stat_held_path(path, st, true) == 0;
}

// "managed" with a current state; otherwise "unmanaged" when the directory
// lists at least one entry (one that cannot be read still counts), else
// "missing".
std::string_view classify_target(const LoadedProviderState& loaded, std::string_view target) {
  if (loaded.current_state()) return "managed";
  UniqueFd fd(open_held_path(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return "missing";
  auto listing = DirectoryListing::open(fd.get());
  if (!listing) return "missing";
  auto first = listing->next();
  return !first || *first ? "unmanaged" : "missing";
}

json::Value provider_state_object(const LoadedProviderState& loaded, bool identity_matches) {
  json::Object o;
  o.push("present", loaded.kind != LoadedProviderState::Kind::absent);
  if (loaded.kind == LoadedProviderState::Kind::other_schema) {
    o.push("readable", false);
    o.push("found_schema", loaded.schema);
    o.push("detail", "a schema this build does not write; status never migrates it");
  } else if (const ProviderState* s = loaded.current_state()) {
    o.push("readable", true);
    o.push("setup_stable_id", json::text_or_null(s->setup_stable_id));
    o.push("setup_version", json::text_or_null(s->setup_version));
    o.push("operation_id", s->operation_id);
    o.push("backup_ref", json::text_or_null(s->backup_ref));
    o.push("recorded_identity", s->target_identity_digest);
    o.push("drift_state", identity_matches ? "clean" : "local_drift");
  }
  return json::Value(std::move(o));
}

json::Value shadow_entries(const HarnessDescriptor& descriptor, std::string_view target) {
  json::Array out;
  for (const auto& shadow : descriptor.instruction_shadows) {
    if (!status_readable(join_path(target, shadow.name))) continue;
    json::Object entry;
    entry.push("name", shadow.name);
    entry.push("over", shadow.shadows);
    entry.push("effect", shadow.effect);
    out.emplace_back(std::move(entry));
  }
  return json::Value(std::move(out));
}

json::Value journal_object(const std::optional<Journal>& journal) {
  if (!journal) return nullptr;
  json::Object o;
  o.push("phase", display_journal_phase(journal->phase));
  o.push("operation", journal->operation);
  o.push("operation_id", journal->operation_id);
  return json::Value(std::move(o));
}

std::string_view cleanup_state(const std::optional<Journal>& journal) {
  if (!journal) return "none";
  return journal->phase == JournalPhase::prepared ? "required" : "pending";
}

ProtocolResult<json::Value> backup_items(const HarnessDescriptor& descriptor, std::string_view target,
                                         std::string_view pool, int pool_fd, std::optional<TargetScope> scope) {
  const std::vector<HeldSlot> held = TOLO_TRY_PROTOCOL(list_held_slots_at(descriptor, pool_fd, pool));
  const std::vector<SlotRecord> completed = TOLO_TRY_PROTOCOL(list_completed_slots(descriptor, pool));

  // The home is captured once, and only when some slot has a snapshot to
  // compare it with; a capture that fails only makes the comparison
  // unavailable.
  std::optional<NativeSnapshot> current;
  if (std::any_of(completed.begin(), completed.end(), [](const SlotRecord& r) { return r.native_snapshot.has_value(); }))
    if (auto captured = capture_native_file_set(descriptor, target, scope)) current = std::move(captured->snapshot);

  json::Array items;
  for (const SlotRecord& record : completed) {
    auto hold = std::find_if(held.begin(), held.end(), [&](const HeldSlot& h) { return h.backup_ref == record.backup_ref; });
    json::Object item;
    item.push("backup_ref", record.backup_ref);
    item.push("operation", record.operation);
    item.push("setup_id", json::text_or_null(record.setup_id));
    item.push("held", hold != held.end());
    item.push("hold_reason", hold != held.end() ? json::Value(hold->reason) : json::Value(nullptr));
    if (const auto& snapshot = record.native_snapshot) {
      json::Object native;
      native.push("digest", TOLO_TRY_PROTOCOL(native_snapshot_digest(*snapshot)));
      native.push("base_root", display_base_root(snapshot->base_root));
      native.push("operation_id", record.operation_id);
      native.push("roots", json::text_array(snapshot->roots));
      native.push("excluded", json::text_array(snapshot->excluded));
      native.push("verification", open_completed_slot_payload(descriptor, pool, record.backup_ref) ? "verified" : "unavailable");
      std::string_view state = "unavailable";
      if (current)
        state = current->base_root == snapshot->base_root && current->roots == snapshot->roots &&
                        current->excluded == snapshot->excluded && current->entries == snapshot->entries
                    ? "matches"
                    : "differs";
      native.push("target_state", state);
      item.push("native_snapshot", json::Value(std::move(native)));
    }
    items.emplace_back(std::move(item));
  }
  return json::Value(std::move(items));
}

// The region of the instruction file. Its text is read as outside input: a
// regular file within the bound, not through a link; what cannot be read
// that way, or is not UTF-8, counts as the empty text.
json::Value instruction_region_object(const HarnessDescriptor& descriptor, std::string_view target) {
  const std::string path = join_path(target, descriptor.instruction_file);
  std::string text;
  if (auto read = read_target_file(target, descriptor.instruction_file, kInstructionFileMaxBytes);
      read && *read && is_valid_utf8(**read))
    text = std::move(**read);
  std::optional<TextSlice> region;
  if (instruction_markers_well_formed(text)) region = find_instruction_region(text);
  json::Object o;
  o.push("path", descriptor.instruction_file);
  o.push("present", status_readable(path));
  o.push("section_present", region.has_value());
  o.push("section_sha256", region ? json::Value(sha256_prefixed_hex(region->of(text))) : json::Value(nullptr));
  return json::Value(std::move(o));
}

}  // namespace

ProtocolResult<json::Value> build_status_response(const HarnessDescriptor& descriptor,
                                                  const LoadedProviderState& loaded,
                                                  std::string_view canonical_target, std::string_view pool,
                                                  int pool_fd, const DigestText& target_digest,
                                                  const std::optional<Journal>& journal,
                                                  std::optional<TargetScope> scope) {
  json::Value ownership = derive_configuration_ownership(descriptor, canonical_target, loaded);
  // The state the command read, never read again.
  ProviderRecords records(descriptor, canonical_target, loaded);
  // A record the forward store proves lost owns nothing it can be trusted
  // with: its files would read as written whole.
  if (!ownership.is_null() &&
      !forward::refuse_lost_written_fields(
          ResolvedTarget{std::string(canonical_target), std::string(descriptor.control_directory)}, records))
    ownership = json::Value(nullptr);
  // Nor does the record left beside a provider state the forward store
  // proves lost: only that state named the files written whole.
  if (!ownership.is_null() && loaded.kind == LoadedProviderState::Kind::absent &&
      !forward::require_unambiguous_ownership(
          descriptor, loaded,
          ResolvedTarget{std::string(canonical_target), std::string(descriptor.control_directory)}, nullptr))
    ownership = json::Value(nullptr);
  const std::string_view state = classify_target(loaded, canonical_target);
  const ProviderState* current = loaded.current_state();
  const bool verified = current && current->target_identity_digest == target_digest;
  json::Value provider_state = provider_state_object(loaded, verified);
  json::Value shadowed_by = shadow_entries(descriptor, canonical_target);
  json::Value backups = TOLO_TRY(backup_items(descriptor, canonical_target, pool, pool_fd, scope));
  json::Value region = scope ? json::Value(nullptr) : instruction_region_object(descriptor, canonical_target);

  // A verified target starts with its recorded state (drift "clean"); the
  // status members then replace the recorded ones of the same name in
  // place and follow the rest.
  json::Object document;
  if (verified) {
    ProviderState recorded = *current;
    recorded.drift_state = DriftState::clean;
    document = std::move(encode_provider_state(recorded).as_object());
  }
  document.set("shadowed_by", std::move(shadowed_by));
  document.set("cleanup_state", cleanup_state(journal));
  document.set("state", state);
  document.set("target_digest", target_digest);
  document.set("protocol_version", 3);
  document.set("provider_id", descriptor.provider_id);
  document.set("harness_id", descriptor.harness_id);
  document.set("canonical_target", lossy_utf8(canonical_target));
  document.set("target_identity_digest", target_digest);
  document.set("provider_state", std::move(provider_state));
  document.set("configuration_ownership", std::move(ownership));
  document.set("journal", journal_object(journal));
  document.set("backups", std::move(backups));
  document.set("instruction_region", std::move(region));
  return json::Value(std::move(document));
}

ProtocolResult<json::Value> run_status(const HarnessDescriptor& descriptor, const request::Status& request) {
  const PoolLocation location = TOLO_TRY(locate_backup_pool_for_planning(descriptor, request.target));
  const std::string& target = location.target.canonical_path;
  // Held from its resolution to the answer: every look beneath it starts
  // from the descriptor held, never from its path again.
  const auto held_root = hold_target_root(location.target);

  std::optional<TargetScope> scope = request.target_scope;
  if (scope == TargetScope::project)
    return refuse(ReasonCode::unsupported_operation,
                  "--target-scope {} names a target this provider publishes no projection profile for",
                  display_target_scope(*scope));
  // A link in the state file's place is never followed; the refusal names
  // the recovery that moves it aside, as planning's does.
  ProviderRecords records(descriptor, target);
  const LoadedProviderState loaded = TOLO_TRY(read_target_state(descriptor, location.target, records));
  if (!scope) scope = recorded_target_scope(descriptor, loaded);

  const std::vector<std::string> written = TOLO_TRY(recorded_written_paths(descriptor, loaded, target, scope));
  const DigestText digest = TOLO_TRY_PROTOCOL(
      digest_directory_tree(location.target, written, target_identity_exclusions(descriptor)));
  // Held from here to the answer: the journal and the holds are read
  // beneath the directories opened here, never by their paths again.
  const HeldControlFiles held = TOLO_TRY_PROTOCOL(hold_control_files(location));
  const int control_fd = held.control_fd();
  // Read once: the document says of the journal what the command refused over.
  const Result<std::optional<Journal>> read = read_journal_at(control_fd, location.control_directory);
  const std::optional<Journal> journal = TOLO_TRY_PROTOCOL(Result<std::optional<Journal>>(read));
  TOLO_TRY(refuse_linked_journaled_slot(location, read));
  // The document's members are fixed; what stands at a journaled slot's
  // name is said by the maintenance status and by recovery.
  return build_status_response(descriptor, loaded, target, location.pool.path, held.pool_fd(), digest,
                               journal, scope);
}

}  // namespace tolo
