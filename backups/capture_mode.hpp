#pragma once
// Whether a plan binds itself to the home's complete native state, and to
// which: the `--capture-mode` check and the native capture it produces.

#include <optional>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "home/native/native_capture.hpp"
#include "model/operation.hpp"
#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::string_view kCompleteNativeMode = "complete_native";

// A capture mode must be exactly "complete_native" and is only taken by
// install, replace, backup, remove and reset (unsupported_operation
// otherwise). A restore selects its source slot in `pool` (by
// `restore_ref`, else the newest) and proves its payload; a native slot's
// saved snapshot must cover exactly what this provider covers now
// (unsupported_native_surface otherwise). With neither a mode nor a saved
// snapshot the plan carries no capture; else the capture of the home's
// current native file set, with the saved snapshot's digest as the restore
// digest.
ProtocolResult<std::optional<NativeCapture>> check_capture_mode(const HarnessDescriptor& descriptor,
                                                                std::string_view home,
                                                                std::optional<TargetScope> scope, Operation operation,
                                                                std::optional<std::string_view> capture_mode,
                                                                std::string_view pool,
                                                                std::optional<std::string_view> restore_ref);

}  // namespace tolo
