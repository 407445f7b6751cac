#pragma once
// Planning what a bundle does to a target on the backup path: install and
// replace write the bundle's declared files, and a remove that names a
// bundle leaves those files behind at the bundle's bytes. Both read the
// bundle and the provider state and write nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "provider-v3/src/bundle/validation.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"

namespace tolo {

// unsupported_operation "assembled contributions require explicit forward
// configuration recovery" when a declared file carries a structured-
// configuration contribution: only the forward engine can merge one.
ProtocolResult<void> refuse_bundle_contributions(const CheckedBundle& bundle);

// The lines every bundle install ends with, whatever path applies it: the
// recorded-files line, the count of declared files, then "write {}" for
// each declared path in byte order.
std::vector<std::string> bundle_write_effects(const DeclaredFileSet& files);

// The bundle an install or replace names, read and validated under the
// scope; unsupported_bundle_format "{} arrives as a bundle, and none was
// named" without one.
ProtocolResult<CheckedBundle> read_named_bundle(const HarnessDescriptor& descriptor, Operation operation,
                                                const std::optional<BundleClaim>& claim,
                                                std::optional<TargetScope> scope);

// install or replace without a recovery mode: the named bundle validated
// under the scope (unsupported_bundle_format "{} arrives as a bundle, and
// none was named" without one), contributions refused, then the backup line
// and `bundle_write_effects`.
ProtocolResult<std::vector<std::string>> plan_bundle_configuration(const HarnessDescriptor& descriptor,
                                                                   Operation operation,
                                                                   const std::optional<BundleClaim>& claim,
                                                                   std::optional<TargetScope> scope);

// The effects and end states of a remove outside forward mode.
struct RemovalPlan {
  std::vector<std::string> effects;
  std::vector<EndState> end_states;
};

// Without a bundle: the two removal lines and no end states. With one: the
// bundle validated under the request's scope, contributions refused, then
// one "removed" end state per recorded written path the bundle does not
// declare (recorded order) and one "final_bytes" end state per declared path
// (byte order), with a count line and at most 16 "leave {}" lines.
ProtocolResult<RemovalPlan> plan_configuration_removal(const HarnessDescriptor& descriptor,
                                                       const std::vector<std::string>& recorded,
                                                       const request::PlanOperation& request);

// The two effect lines of a reset: the entries that go whole, and that
// everything in them goes too.
std::vector<std::string> whole_entry_removal_note(const HarnessDescriptor& descriptor);

// unsupported_operation for a remove on a target where this provider
// recorded no setup: "{provider} has applied no setup at {target} -- ...
// Removing would take {entries} whole, ...".
ProtocolError no_recorded_setup_error(const HarnessDescriptor& descriptor, std::string_view target,
                                      const std::vector<std::string>& entries);

}  // namespace tolo
