#pragma once
// The maintenance change transaction. install, select, reinstall, restore,
// remove and adopt typed by a person change a target through the same plan
// artifact and backup-path apply as the protocol: the target is measured,
// a complete plan is built and digested in memory, and it is applied at
// once, so the backup, the journal, the provider state and the answer are
// those of a protocol apply. The plan never leaves the process.

#include <cstdint>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "home/provider_state/state_building.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/plan/admitted_plan.hpp"
#include "platform/errors.hpp"
#include "setup-core/src/apply/configuration_apply.hpp"
#include "setup-core/src/journal/recovery_guard.hpp"

namespace tolo {

// One change a maintenance command asks for: the operation the plan names
// (install for install and adopt, replace for select and reinstall, restore,
// remove), the effect with its data (a catalog setup, the optional slot to
// restore, the removal of the recorded files, the predecessor's stamp), and
// the setup facts the new provider state records.
struct MaintenanceChange {
  Operation operation = Operation::install;
  ApplyKind kind;
  AppliedSetupFacts facts;
};

// Measures the target and builds the admitted plan for `change` as the
// clock stands at `now_seconds`, without applying it. A restore selects its
// slot here (the named completed slot, else the newest) and names it in the
// plan even when the command named none. A catalog setup's home tree is
// walked first without following anything, so a link or a special file in
// it is refused before any of it could be written. Nothing in the target
// changes; the control directory and the backup pool may be created.
// `forward`: the forward engine's word on the target, as the apply takes it.
ProtocolResult<AdmittedPlan> plan_maintenance_change(const HarnessDescriptor& descriptor, std::string_view target,
                                                     MaintenanceChange change, std::int64_t now_seconds,
                                                     const ForwardEngineView& forward = {});

// Plans the change against the realtime clock and applies it through the
// backup-path apply; gives that apply's answer ("state" "verified",
// "operation", "plan_digest", "expected_target_digest",
// "target_identity_digest", "backup_ref", "setup_id"), and fills
// `left_slots`, when given, as that apply does.
ProtocolResult<json::Value> plan_and_apply_maintenance_change(const HarnessDescriptor& descriptor,
                                                              std::string_view target, MaintenanceChange change,
                                                              const ForwardEngineView& forward,
                                                              LeftInPlaceSlots* left_slots = nullptr);

}  // namespace tolo
