#include "setup-core/src/apply/written_fields_rebuild.hpp"

#include <algorithm>
#include <set>

#include "backups/backup_pool.hpp"
#include "backups/slot_record.hpp"
#include "model/backup_ref.hpp"
#include "platform/unicode.hpp"
#include "home/config_edit/path_extension.hpp"
#include "home/setup_catalog/catalog_loader.hpp"
#include "home/setup_catalog/catalog_locator.hpp"
#include "home/written_fields/declared_file.hpp"
#include "setup-core/src/target_writes/setup_payload.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/file_failure.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/records/damage_proof.hpp"

namespace tolo {

namespace {

// One source's word on the written paths: the entries it names, and which
// paths it covers, so that a path it covers without naming it was written
// whole.
struct Knowledge {
  std::string name;
  WrittenFields named;
  std::function<bool(const std::string&)> covers;
};

// The catalog setup the state was written from: the entries its declared
// files make (a JSON object declared at a JSON file gives its members; any
// other declared file is written whole). A JSON file declared with anything
// but an object has an entry only when it was the user's file before, which
// only the kept entries can tell; it is left uncovered. A catalog that no
// longer holds the setup is left out, said in `left_out`; a failure met
// while the catalog is unpacked or read is the error.
ProtocolResult<std::optional<Knowledge>> catalog_knowledge(const HarnessDescriptor& descriptor,
                                                           const ProviderState& state,
                                                           std::vector<std::string>& left_out) {
  if (!state.setup_stable_id || !state.setup_definition_digest || state.bundle_digest)
    return std::optional<Knowledge>();
  const SetupCatalog catalog = TOLO_TRY(locate_setup_catalog(descriptor));
  const std::vector<CatalogSetup> setups = TOLO_TRY(load_setup_catalog(catalog));
  const auto setup = std::find_if(setups.begin(), setups.end(), [&](const CatalogSetup& candidate) {
    return candidate.id() == *state.setup_stable_id && candidate.definition_digest == *state.setup_definition_digest;
  });
  if (setup == setups.end()) {
    left_out.push_back(fmt::format("the setup catalog was left out: it holds no setup {} of the definition the "
                                   "provider state names",
                                   *state.setup_stable_id));
    return std::optional<Knowledge>();
  }
  const std::vector<std::string> files = TOLO_TRY(check_setup_payload(descriptor, *setup));

  Knowledge known{fmt::format("the files setup {} declares", setup->id()), {}, {}};
  std::set<std::string, std::less<>> covered;
  for (const std::string& path : files) {
    if (!records_keys_for(path)) {
      covered.insert(path);
      continue;
    }
    const std::string declared = join_path(setup->home_path, path);
    auto bytes = read_bounded_regular_file(declared, descriptor.max_bytes);
    if (!bytes) return std::unexpected(to_protocol_error(cannot_read_file_error(declared, bytes.error())));
    if (std::optional<std::vector<std::string>> keys = declared_member_names(*bytes)) {
      known.named.emplace(path, OwnedFields(std::move(*keys)));
      covered.insert(path);
    }
  }
  known.covers = [covered = std::move(covered)](const std::string& path) { return covered.contains(path); };
  return std::optional<Knowledge>(std::move(known));
}

// The newest slot that kept the record along with the state standing now.
// A slot whose record is proven damaged is left out, said in `left_out`; a
// call that fails while the pool or a record is read is the error.
Result<std::optional<Knowledge>> slot_knowledge(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                                const ProviderState& state, std::vector<std::string>& left_out) {
  std::vector<SlotRecord> slots;
  for (const std::string& slot : TOLO_TRY(list_slot_directories(location.pool.path))) {
    auto record = read_slot_record(descriptor, slot);
    if (!record && !proves_damage(record.error())) return fail(std::move(record).error());
    if (!record) {
      left_out.push_back(fmt::format("{} was left out: {}", lossy_utf8(slot), record.error().rendered()));
    } else if (*record) {
      slots.push_back(std::move(**record));
    }
  }
  std::stable_sort(slots.begin(), slots.end(), [](const SlotRecord& a, const SlotRecord& b) {
    return backup_slot_order(a.backup_ref, b.backup_ref);
  });
  for (SlotRecord& slot : slots) {
    if (!slot.previous_written_fields || slot.previous_provider_state != state) continue;
    return std::optional<Knowledge>(Knowledge{fmt::format("the record kept in backup {}", slot.backup_ref),
                                              std::move(*slot.previous_written_fields),
                                              [](const std::string&) { return true; }});
  }
  return std::optional<Knowledge>();
}

}  // namespace

ProtocolResult<RebuiltWrittenFields> rebuild_written_fields(const HarnessDescriptor& descriptor,
                                                           const PoolLocation& location,
                                                           const LoadedProviderState& loaded,
                                                           const ForwardLedgerReading& forward) {
  RebuiltWrittenFields rebuilt;
  const ProviderState* state = loaded.current_state();
  if (!state) return rebuilt;

  std::vector<Knowledge> sources;
  if (forward.damaged) rebuilt.left_out.push_back(*forward.damaged);
  if (const auto& ledger = forward.ledger)
    sources.push_back(Knowledge{fmt::format("the forward store's record of operation {}", ledger->operation_id),
                                ledger->record, [](const std::string&) { return true; }});
  if (auto slot = TOLO_TRY_PROTOCOL(slot_knowledge(descriptor, location, *state, rebuilt.left_out)))
    sources.push_back(std::move(*slot));
  if (auto catalog = TOLO_TRY(catalog_knowledge(descriptor, *state, rebuilt.left_out)))
    sources.push_back(std::move(*catalog));
  const std::optional<StandingKeptFields> kept =
      TOLO_TRY_PROTOCOL(read_standing_kept_fields(descriptor, location.target.canonical_path));

  std::vector<bool> used(sources.size(), false);
  bool kept_used = false;
  for (const std::string& path : state->written_paths) {
    // A file no ledger could own keys of was written whole, whatever is lost.
    if (!records_keys_for(path) && !contribution_parser_for_path(path)) continue;
    std::optional<std::size_t> named_by;
    std::optional<std::size_t> covered_by;
    for (std::size_t i = 0; i < sources.size() && !named_by; ++i) {
      if (sources[i].named.contains(path))
        named_by = i;
      else if (!covered_by && sources[i].covers(path))
        covered_by = i;
    }
    if (named_by) {
      rebuilt.record.emplace(path, sources[*named_by].named.find(path)->second);
      used[*named_by] = true;
      continue;
    }
    // A file that was the user's before is not proven whole by silence.
    const auto kept_entry = kept ? kept->entries.find(path) : WrittenFields::const_iterator{};
    const bool was_users =
        kept && kept_entry != kept->entries.end() && (kept_entry->second.existed_before || kept_entry->second.unproven);
    if (covered_by && !was_users) {
      used[*covered_by] = true;
      continue;
    }
    rebuilt.record.emplace(path, unproven_fields());
    rebuilt.unproven.push_back(path);
    kept_used = kept_used || was_users;
  }

  // What the kept entries keep goes whole with a record of the same keys,
  // the one they were written with; with any other, only that a file was
  // the user's before, which stays true of it.
  if (kept) {
    const bool same_record = kept->record_digest == written_fields_digest(rebuilt.record);
    for (auto& [path, owned] : rebuilt.record) {
      auto found = kept->entries.find(path);
      if (found == kept->entries.end() || owned.keeps_more()) continue;
      if (same_record) {
        owned.earlier_values = found->second.earlier_values;
        owned.existed_before = found->second.existed_before;
        kept_used = kept_used || found->second.keeps_more();
      } else if (found->second.existed_before) {
        owned.existed_before = kept_used = true;
      }
    }
  }

  for (std::size_t i = 0; i < sources.size(); ++i)
    if (used[i]) rebuilt.sources.push_back(std::move(sources[i].name));
  if (kept_used) rebuilt.sources.push_back(std::string(kKeptFieldsName));
  return rebuilt;
}

}  // namespace tolo
