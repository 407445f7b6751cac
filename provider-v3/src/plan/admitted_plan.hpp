#pragma once
// What an admitted configuration plan hands to the backup-path apply: the
// plan's few members the apply needs, the setup facts its provider state
// will record, and the kind of effect with that effect's data.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "home/provider_state/state_building.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "provider-v3/src/bundle/validation.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

struct CatalogSetup;

namespace apply_kind {
// Capture only.
struct Backup {};
// Restore from the named slot, or from the newest completed one. The digest
// the approved plan says the restore produces binds the slot's content: the
// apply measures the slot again and refuses when it differs.
struct Restore {
  std::optional<std::string> backup_ref;
  std::optional<std::string> restore_target_digest;
};
// Remove the recorded files.
struct Remove {};
// Empty the managed native entries whole.
struct Reset {};
// Remove the recorded files, leaving the bundle's declared files behind at
// its bytes; the checked bundle stays alive with this value.
struct RemoveWithEndStates {
  CheckedBundle bundle;
};
// Maintenance only: write a setup of the catalog.
struct SetupPayload {
  std::shared_ptr<const CatalogSetup> setup;
  std::string setup_name;
};
// Maintenance only: take over a target from the earlier provider's stamp.
struct Adopt {
  std::string stamp_path;
};
// Write a checked bundle's declared files.
struct Bundle {
  CheckedBundle bundle;
};
// A change of the instruction region: the file's relative path, the whole
// resulting text, and what the file was at planning.
struct InstructionRegion {
  std::string instruction_path;
  std::string instruction_text;
  std::string observed_digest;
  bool observed_present = false;
};
struct PatchInstructionRegion : InstructionRegion {};
struct DetachInstructionRegion : InstructionRegion {};
}  // namespace apply_kind

// The effect an admitted plan carries. The alternatives' indices are the
// numbers the apply dispatches on: 0 backup, 1 restore, 2 remove, 3 reset,
// 4 remove with end states, 5 setup payload, 6 adopt, 7 bundle, 8 patch and
// 9 detach instruction region.
using ApplyKind = std::variant<apply_kind::Backup, apply_kind::Restore, apply_kind::Remove, apply_kind::Reset,
                               apply_kind::RemoveWithEndStates, apply_kind::SetupPayload, apply_kind::Adopt,
                               apply_kind::Bundle, apply_kind::PatchInstructionRegion, apply_kind::DetachInstructionRegion>;

struct AdmittedPlan {
  std::string operation_id;
  std::string plan_digest;
  std::string expected_target_digest;
  AppliedSetupFacts setup_facts;
  // The plan object itself, for members read later (native_capture).
  json::Value plan;
  ApplyKind kind;
  std::optional<TargetScope> target_scope;
  Operation operation = Operation::backup;
  // The target the plan was admitted for.
  ResolvedTarget target;
};

}  // namespace tolo
