#pragma once
// Shared pieces of the plan tests: a valid draft per operation, bundles
// written into a scratch directory, and provider state files.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "provider-v3/src/plan/plan_builder.hpp"
#include "provider-v3/support/bundle_fixture.hpp"
#include "support/scratch.hpp"

namespace tolo::test {

inline const std::string kDigestA = "sha256:" + std::string(64, 'a');
inline const std::string kDigestB = "sha256:" + std::string(64, 'b');

// A draft that passes every member rule for `operation`.
PlanDraft valid_draft(Operation operation);

// A sealed bundle declaring `files`, bound to the profile of `scope`
// ("global" or "user_root"), written into `dir` under a fresh name.
BundleClaim write_bundle(const Scratch& dir, const Files& files,
                         const std::string& scope = "global",
                         const std::function<void(json::Object&)>& bend = {});

// A current provider state file in `target` recording the namespaces and
// written paths.
void write_state(const std::string& target, std::vector<std::string> native_ownership,
                 std::vector<std::string> written_paths);

// Every member name of a JSON object, in order.
std::vector<std::string> keys_of(const json::Value& object);

}  // namespace tolo::test
