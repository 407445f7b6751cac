/*
 * Writes a setup from the catalog into a target and reports the result. The three commands meet in
 * apply_catalog_setup and differ in the operation they pass and in where the setup's name comes
 * from: install and select take it from the command line, reinstall from the state recorded at the
 * target. From there the name is looked up, the payload checked and the change handed to the
 * transaction, whose JSON answer supplies the backup and identity lines. A refusal at one of these
 * steps returns before the report begins.
 */
#include "harness-runtime/src/maintenance/catalog_setup_commands.hpp"

#include <memory>

#include <fmt/format.h>

#include "forward/store/engine_view.hpp"
#include "harness-runtime/src/maintenance/change_answer.hpp"
#include "harness-runtime/src/maintenance/recorded_setup_road.hpp"
#include "harness-runtime/src/maintenance/report_text.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/setup_catalog/catalog_loader.hpp"
#include "home/setup_catalog/catalog_locator.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/apply/maintenance_transaction.hpp"
#include "setup-core/src/target_writes/setup_payload.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

namespace {

constexpr std::string_view kRemoveLine =
    "  only the files this provider recorded writing go; anything else under the same root is left alone";

// The separator goes in front of each id but the first, so setups a, b and c give "a, b, c". An
// empty list gives an empty string, and the caller words that case differently.
std::string joined_ids(const std::vector<CatalogSetup>& setups) {
  std::string out;
  for (const auto& setup : setups) {
    if (!out.empty()) out += ", ";
    out += setup.id();
  }
  return out;
}

// The chosen setup alone: the rest of the catalog, and the catalog handle,
// are let go here. The setup keeps its own share of an unpacked catalog.
ProtocolResult<std::shared_ptr<const CatalogSetup>> find_catalog_setup(const HarnessDescriptor& descriptor,
                                                                       std::string_view name,
                                                                       const std::optional<Clause>& way_out) {
  std::vector<CatalogSetup> setups;
  {
    // The inner block ends the handle's life once the setups are loaded, while the vector declared
    // outside it stays for the search and for the refusal's list of ids.
    const SetupCatalog catalog = TOLO_TRY(locate_setup_catalog(descriptor));
    setups = TOLO_TRY(load_setup_catalog(catalog));
  }
  // The loop variable is not const so that the match can be moved out of the vector. That leaves a
  // moved-from element behind, which is harmless because the function returns at once; the refusal
  // below is reached with no element moved, so its ids are whole.
  for (auto& setup : setups)
    if (setup.id() == name) return std::make_shared<const CatalogSetup>(std::move(setup));
  ProtocolError error = ProtocolError::coded(
      ReasonCode::provider_unavailable,
      setups.empty() ? fmt::format("{} is not a setup; this build ships no catalog", quoted(name))
                     : fmt::format("{} is not a setup; this build ships {}", quoted(name), joined_ids(setups)));
  if (way_out) error.set_way_out(*way_out);
  return std::unexpected(std::move(error));
}

}  // namespace

AppliedSetupFacts catalog_setup_facts(const CatalogSetup& setup) {
  AppliedSetupFacts facts;
  for (const auto& component : setup.manifest.component_refs) facts.component_refs.push_back(component.stable_id);
  // This value must stay the one find_catalog_setup compares names with, since reinstall_setup
  // passes the recorded id back to that search.
  facts.setup_stable_id = setup.id();
  facts.setup_definition_digest = setup.definition_digest;
  facts.setup_version = setup.manifest.setup_version;
  facts.setup_version_passport_digest = setup.manifest.setup_passport_digest;
  return facts;
}

ProtocolResult<void> apply_catalog_setup(const HarnessDescriptor& descriptor, std::string_view target,
                                         std::string_view name, Operation operation,
                                         const std::optional<Clause>& way_out) {
  // Held until the report is printed, so an unpacked catalog outlives every
  // read of the setup's files.
  const std::shared_ptr<const CatalogSetup> setup = TOLO_TRY(find_catalog_setup(descriptor, name, way_out));
  // Checked before the change is built, so a payload that is refused ends the command with no
  // transaction started.
  TOLO_TRY_VOID(check_setup_payload(descriptor, setup->id(), setup->home_path));
  // The payload receives a copy of the shared pointer, so moving the change into the transaction
  // does not empty the local `setup`, which keeps its hold on the files.
  MaintenanceChange change{operation, apply_kind::SetupPayload{setup, setup->id()}, catalog_setup_facts(*setup)};
  const json::Value answer =
      TOLO_TRY(plan_and_apply_maintenance_change(descriptor, target, std::move(change), forward::engine_view(descriptor)));
  print_line(fmt::format("Applied setup {} to {}.", name, target));
  print_line(kRemoveLine);
  print_line(fmt::format("  previous state captured as {}", format_recorded_backup_ref(answer)));
  print_line(fmt::format("  target identity now {}", format_recorded_identity(answer)));
  return {};
}

ProtocolResult<void> install_setup(const HarnessDescriptor& descriptor, const maintenance::Install& command) {
  return apply_catalog_setup(descriptor, command.target, command.setup, Operation::install);
}

ProtocolResult<void> select_setup(const HarnessDescriptor& descriptor, const maintenance::Select& command) {
  return apply_catalog_setup(descriptor, command.target, command.setup, Operation::replace);
}

ProtocolResult<void> reinstall_setup(const HarnessDescriptor& descriptor, const maintenance::Reinstall& command) {
  const ResolvedTarget resolved =
      TOLO_TRY_PROTOCOL(resolve_target_directory(command.target, descriptor.control_directory));
  const LoadedProviderState loaded =
      TOLO_TRY_PROTOCOL(read_provider_state(descriptor, resolved.canonical_path));
  const ProviderState* state = loaded.current_state();
  // A null state means the target was read but has nothing recorded, which is a different answer
  // from a failed read, returned above.
  if (!state)
    return refuse(ReasonCode::provider_unavailable,
                  "nothing is recorded here to reinstall; use `install <setup>` to choose one");
  // The id is optional in the state and is dereferenced in the final call, so its absence has to
  // be refused here.
  if (!state->setup_stable_id)
    return refuse(ReasonCode::provider_unavailable, "the recorded state names no setup, so there is nothing to re-apply");
  // A bundle's setup is found in no catalog, which is all reinstall reads;
  // should the catalog lack the id, the refusal names what puts it back.
  std::optional<Clause> way_out;
  // A recorded bundle does not refuse the command by itself. The clause is prepared in advance and
  // is used if the search finds no setup with that id; if the catalog does have it, the setup is
  // applied as usual.
  if (state->bundle_digest) {
    const RecordedSetupRoad road =
        TOLO_TRY(recorded_setup_road(descriptor, resolved.canonical_path, *state));
    const bool removed_then_bundle = road.kind == RecordedSetupRoad::Kind::removed_then_bundle;
    // The "s" makes the verb agree with its subject: "`remove` and then the forward install of
    // that bundle put it back", but "the replace of that bundle puts it back". The road's commands
    // follow the colon.
    way_out = Clause{fmt::format("the recorded setup came from a bundle, which this surface never takes, and {} put{} "
                                 "it back: {}",
                                 removed_then_bundle ? "`remove` and then the forward install of that bundle"
                                                     : "the replace of that bundle",
                                 removed_then_bundle ? "" : "s", road.commands)};
  }
  return apply_catalog_setup(descriptor, command.target, *state->setup_stable_id, Operation::replace, way_out);
}

}  // namespace tolo
