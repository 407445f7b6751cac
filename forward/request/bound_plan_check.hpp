#pragma once
// The first step of every forward run: proving that the plan object a caller
// hands back to apply-operation is exactly the forward plan this provider
// would have bound for this target, release digest, bundle claim and scope,
// and reducing it to the few values the engine admits, finds and answers an
// operation by. Reads nothing but the target's canonical path; opens no
// store, takes no lock. Every difference is answered with one refusal, so
// the caller learns that the plan differs, not which member.

#include <optional>
#include <string>
#include <string_view>

#include "home/config_edit/structured_edit.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "storage/fs/target.hpp"

namespace tolo::forward {

struct ForwardRequest {
  ResolvedTarget target;
  std::string operation_id;
  std::string plan_digest;  // as the request carries it
  std::string operation;    // "install", "replace" or "remove"
  std::string expected_target_digest;
  std::optional<std::string> target_scope;  // "project" or "user_root"
};

// The plan must hold the 14 bound members (format, protocol_version,
// provider identity and build, the release digest, canonical_target,
// projection_profile_digest of the plan's scope, platform, the bundle claim
// or null, backup_ref, restore_target_digest and permission_profile null,
// recovery_mode "forward"), each equal as a JSON value to what this provider
// builds, and nothing beyond them but operation, operation_id, expires_at,
// expected_target_digest, effects and target_scope. install and replace need
// a bundle claim, remove none; effects must be a non-empty array, expires_at
// of the exact timestamp shape (not compared with the clock here). The
// digest itself was checked by the caller.
ProtocolResult<ForwardRequest> check_forward_plan(const HarnessDescriptor& descriptor, std::string_view target,
                                                  const json::Value& plan, std::string_view plan_digest,
                                                  std::string_view provider_release_digest,
                                                  const std::optional<BundleClaim>& claim);

}  // namespace tolo::forward
