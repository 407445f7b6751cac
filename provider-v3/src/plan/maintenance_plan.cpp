/*
 * Derives the parts of an in-memory plan that no caller supplies: the operation identifier, the
 * expiry text and the effect lines. Identifier and expiry depend only on their arguments, except
 * that the two-argument derive_operation_id reads the realtime clock first. The effect lines start
 * with the capture line and continue with what the given ApplyKind does, so the list is not empty,
 * as check_and_build_plan demands. The remaining functions word two errors and pass a plan on to
 * the shared serializer.
 */
#include "provider-v3/src/plan/maintenance_plan.hpp"

#include <limits>

#include "provider-v3/src/plan/expiry.hpp"

namespace tolo {
namespace {

// In seconds, the unit of the clock counts it is added to.
constexpr std::int64_t kMaintenancePlanLifetime = 600;

constexpr std::string_view kCaptureLine = "capture the current target into a new backup slot";
// Shared by the three kinds that take recorded files away before anything else happens: Remove,
// RemoveWithEndStates and SetupPayload.
constexpr std::string_view kRemoveLine =
    "only the files this provider recorded writing go; anything else under the same root is left alone";

}  // namespace

std::string derive_operation_id(const HarnessDescriptor& descriptor, std::string_view target_digest,
                                std::int64_t now_seconds) {
  const std::int64_t seconds = now_seconds < 0 ? 0 : now_seconds;
  std::string digest = sha256_prefixed_hex(fmt::format("{}:{}:{}", descriptor.provider_id, target_digest, seconds));
  // A view into `digest`, which therefore has to live until the format below has copied the 24
  // digits. The prefix is stripped first, or its seven characters would use up part of those 24.
  std::string_view hex = digest;
  while (hex.starts_with("sha256:")) hex.remove_prefix(7);
  return fmt::format("operation_{}", hex.substr(0, 24));
}

std::string derive_operation_id(const HarnessDescriptor& descriptor, std::string_view target_digest) {
  return derive_operation_id(descriptor, target_digest, realtime_seconds());
}

std::string plan_expiry_text(std::int64_t now_seconds) {
  std::int64_t seconds = 0;
  // The limit is tested before adding because signed overflow is undefined; a count within 600 of
  // the maximum becomes the maximum. A negative count skips this and stays 0, with no lifetime
  // added.
  if (now_seconds >= 0)
    seconds = now_seconds > std::numeric_limits<std::int64_t>::max() - kMaintenancePlanLifetime
                  ? std::numeric_limits<std::int64_t>::max()
                  : now_seconds + kMaintenancePlanLifetime;
  // For now_seconds 86000 the sum is 86600: day 1 with 200 seconds left in it, so the text is
  // 1970-01-02T00:03:20.000Z. Both divisions rely on `seconds` not being negative, since C++
  // rounds toward zero.
  const CivilDate date = civil_from_days(seconds / 86400);
  const std::int64_t in_day = seconds % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", date.year, date.month, date.day, in_day / 3600,
                     in_day / 60 % 60, in_day % 60);
}

std::vector<std::string> describe_plan_effects(const HarnessDescriptor& descriptor, const ApplyKind& kind,
                                               std::optional<std::string_view> setup_display) {
  std::vector<std::string> effects{std::string(kCaptureLine)};
  // The visitor holds references to this call's arguments and to `effects`, so it must not outlive
  // the call. It has no catch-all overload: a new ApplyKind alternative needs its own operator
  // here.
  struct Lines {
    const HarnessDescriptor& descriptor;
    std::optional<std::string_view> display;
    std::vector<std::string>& out;

    // Adds nothing, because the capture line already states the whole effect of a backup.
    void operator()(const apply_kind::Backup&) const {}
    void operator()(const apply_kind::Restore& restore) const {
      out.push_back(restore.backup_ref ? fmt::format("restore the target from {}", *restore.backup_ref)
                                       : std::string("restore the target from the most recent backup"));
    }
    void operator()(const apply_kind::Remove&) const { out.emplace_back(kRemoveLine); }
    void operator()(const apply_kind::Reset&) const {
      out.push_back(fmt::format("these entries go whole, not file by file: {}",
                                fmt::join(descriptor.native_namespaces, ", ")));
    }
    void operator()(const apply_kind::RemoveWithEndStates& remove) const {
      out.emplace_back(kRemoveLine);
      out.push_back(fmt::format("leave {} declared files behind at the bytes the bundle carries",
                                remove.bundle.files.size()));
    }
    void operator()(const apply_kind::SetupPayload& payload) const {
      out.emplace_back(kRemoveLine);
      out.push_back(fmt::format("write setup {} into them", display ? *display : std::string_view(payload.setup_name)));
    }
    // Two lines, in the order record then move. Without a display name the first falls back to a
    // general phrase, since this code takes no setup name from the adopt kind itself.
    void operator()(const apply_kind::Adopt& adopt) const {
      out.push_back(fmt::format("record {} as the setup this target holds, without writing one file of it",
                                display ? *display : std::string_view("the setup the old stamp names")));
      out.push_back(fmt::format("move {} into {}/adopted, where the old program no longer sees it", adopt.stamp_path,
                                descriptor.control_directory));
    }
    void operator()(const apply_kind::Bundle& bundle) const {
      out.push_back(fmt::format("write the {} files the bundle declares", bundle.bundle.files.size()));
    }
    void operator()(const apply_kind::PatchInstructionRegion& patch) const {
      out.push_back(fmt::format("patch instruction region at {}", patch.instruction_path));
    }
    void operator()(const apply_kind::DetachInstructionRegion& detach) const {
      out.push_back(fmt::format("detach instruction region at {}", detach.instruction_path));
    }
  };
  std::visit(Lines{descriptor, setup_display, effects}, kind);
  return effects;
}

ProtocolError restore_effect_required_error() {
  return ProtocolError::coded(ReasonCode::provider_unavailable, "a restore effect is required to plan a restore");
}

json::Value serialize_plan_artifact_for_apply(const ProviderPlan& plan) { return serialize_plan_artifact(plan); }

ProtocolError plan_encode_error(std::string_view message) {
  return ProtocolError::coded(ReasonCode::provider_unavailable,
                              fmt::format("the plan artifact cannot be encoded: {}", message));
}

}  // namespace tolo
