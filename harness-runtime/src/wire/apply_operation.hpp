#pragma once
// apply-operation: the gate in front of the engines that change anything.
// It reads the approved plan from the --plan file, proves by its digest that
// it is exactly the plan the caller approved, and hands it to the engine its
// members choose: the forward-configuration engine for a plan with a
// recovery_mode member, the software engine for a software operation, and
// otherwise plan admission and the backup-path apply. It changes nothing
// itself and takes no lock.

#include <cstddef>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"

namespace tolo {

// The largest plan file read: far above any plan this provider writes, and
// small enough that a wrong --plan cannot make the command read a disk.
inline constexpr std::size_t kMaxApprovedPlanBytes = 8'388'608;

// The plan file's JSON value. The file must be a regular file (a FIFO or a
// device is refused without waiting on it) of at most kMaxApprovedPlanBytes,
// nested at most 128 deep, with no member given twice: an approved plan has
// exactly one meaning. provider_unavailable "the approved plan at {} cannot
// be read: {}" and "the approved plan is not JSON: {}".
ProtocolResult<json::Value> read_approved_plan(std::string_view path);

ProtocolResult<json::Value> run_apply_operation(const HarnessDescriptor& descriptor,
                                                const request::ApplyOperation& request);

}  // namespace tolo
