/*
 * Works out, without touching the target, the effect lines and end states of operations that may
 * involve a bundle. Install and replace go through read_named_bundle, the contribution check and
 * bundle_write_effects; a remove builds a RemovalPlan and reads a bundle only when one is named.
 * The end states written here are what admission later compares with the bundle named at apply, so
 * their digests, lengths and member names must keep the form that check rebuilds. The remaining
 * functions supply the wording for a reset and for a remove with nothing recorded.
 */
#include "provider-v3/src/plan/bundle_plan.hpp"

#include <algorithm>


namespace tolo {
namespace {

constexpr std::string_view kRecordedFilesLine =
    "only the files this provider recorded writing go; anything else under the same root is left alone";

// Effect lines name at most this many of a bundle's surviving files.
constexpr std::size_t kNamedSurvivors = 16;

}  // namespace

// One file with a contribution refuses the whole bundle, and a manifest without files passes.
// Planning and admission both call this, so a bundle refused at one is refused at the other.
ProtocolResult<void> refuse_bundle_contributions(const CheckedBundle& bundle) {
  const auto& files = bundle.manifest.files;
  if (std::any_of(files.begin(), files.end(), [](const bundle::BundleFile& f) { return f.contribution.has_value(); }))
    return refuse(ReasonCode::unsupported_operation,
                  "assembled contributions require explicit forward configuration recovery");
  return {};
}

// Files a and b give four lines: the recorded-files line, the count of 2, "write a" and "write b".
// The order is the iteration order of the file set.
std::vector<std::string> bundle_write_effects(const DeclaredFileSet& files) {
  std::vector<std::string> effects;
  effects.emplace_back(kRecordedFilesLine);
  effects.push_back(fmt::format("write the {} declared files over the entries this provider owns", files.size()));
  for (const auto& [path, file] : files) effects.push_back(fmt::format("write {}", path));
  return effects;
}

ProtocolResult<CheckedBundle> read_named_bundle(const HarnessDescriptor& descriptor, Operation operation,
                                                const std::optional<BundleClaim>& claim,
                                                std::optional<TargetScope> scope) {
  // The claim is dereferenced below, so its absence has to be refused first.
  if (!claim)
    return refuse(ReasonCode::unsupported_bundle_format, "{} arrives as a bundle, and none was named",
                  display_operation(operation));
  return read_and_check_bundle(descriptor, *claim, RequestedScope::of(scope));
}

// The checked bundle serves only to validate and to list paths, and is dropped on return. Only
// text leaves this function, which is why admission reads the bundle again.
ProtocolResult<std::vector<std::string>> plan_bundle_configuration(const HarnessDescriptor& descriptor,
                                                                   Operation operation,
                                                                   const std::optional<BundleClaim>& claim,
                                                                   std::optional<TargetScope> scope) {
  CheckedBundle bundle = TOLO_TRY(read_named_bundle(descriptor, operation, claim, scope));
  TOLO_TRY(refuse_bundle_contributions(bundle));
  std::vector<std::string> effects{"capture the current target into a new backup slot"};
  for (auto& line : bundle_write_effects(bundle.files)) effects.push_back(std::move(line));
  return effects;
}

// The recorded paths decide what is removed and the bundle decides what survives.
ProtocolResult<RemovalPlan> plan_configuration_removal(const HarnessDescriptor& descriptor,
                                                       const std::vector<std::string>& recorded,
                                                       const request::PlanOperation& request) {
  RemovalPlan plan;
  plan.effects.emplace_back("capture the current target before removing");
  plan.effects.emplace_back(kRecordedFilesLine);
  // Returning without end states is what makes admission read the plan as a plain remove and
  // refuse a bundle named only at apply.
  if (!request.bundle) return plan;

  CheckedBundle bundle =
      TOLO_TRY(read_and_check_bundle(descriptor, *request.bundle, RequestedScope::of(request.target_scope)));
  TOLO_TRY(refuse_bundle_contributions(bundle));
  // With a and b recorded and a bundle of b and c, only a becomes "removed"; b and c follow below
  // as final bytes. A path in both lists thus gets one end state, the surviving one.
  for (const auto& path : recorded)
    if (!bundle.files.contains(path)) plan.end_states.push_back(end_state_removed(path));
  // Every file of the bundle gets a final state, with no cap, because admission compares their
  // number with the size of the bundle's file set.
  for (const auto& [path, file] : bundle.files) {
    const auto& declared = bundle.manifest.files;
    auto it = std::find_if(declared.begin(), declared.end(), [&](const bundle::BundleFile& f) { return f.path == path; });
    // A checked bundle declares every path of its file set; the fallback to
    // the payload's own bytes only keeps this total.
    if (it != declared.end())
      plan.end_states.push_back(end_state_final_bytes(path, std::string(kPayloadPrefix) + path, it->digest,
                                                      it->byte_length));
    else
      plan.end_states.push_back(end_state_final_bytes(path, std::string(kPayloadPrefix) + path,
                                                      sha256_prefixed_hex(file.bytes), file.bytes.size()));
  }

  // Gives the full count, so a reader still learns the total when the named lines below stop
  // short.
  plan.effects.push_back(
      fmt::format("leave {} declared files behind at the bytes the bundle carries", bundle.files.size()));
  std::size_t named = 0;
  for (const auto& [path, file] : bundle.files) {
    // The counter is compared before it is raised, so the loop stops on the seventeenth file: 20
    // files give 16 named lines under a count of 20.
    if (named++ == kNamedSurvivors) break;
    plan.effects.push_back(fmt::format("leave {}", path));
  }
  return plan;
}

// The names are copied into a vector in the descriptor's order and joined into a single line, so
// the result has two lines however many entries there are.
std::vector<std::string> whole_entry_removal_note(const HarnessDescriptor& descriptor) {
  std::vector<std::string> names(descriptor.native_namespaces.begin(), descriptor.native_namespaces.end());
  return {fmt::format("these entries go whole, not file by file: {}", fmt::join(names, ", ")),
          "whatever else is in them goes too -- your own keys in a file it names, your own files in a directory it "
          "names -- and the backup slot holds it"};
}

// Only builds the error; the caller decides that nothing was recorded and returns it. The target
// and entries appear in the message as given.
ProtocolError no_recorded_setup_error(const HarnessDescriptor& descriptor, std::string_view target,
                                      const std::vector<std::string>& entries) {
  return ProtocolError::coded(
      ReasonCode::unsupported_operation,
      fmt::format("{} has applied no setup at {} -- no state file, or one written before this build recorded what it "
                  "wrote. Removing would take {} whole, and nothing here says this provider put them there. Install a "
                  "setup first if you want one removed, or take what you put there yourself.",
                  descriptor.provider_id, target, fmt::join(entries, ", ")));
}

}  // namespace tolo
