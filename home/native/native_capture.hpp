#pragma once
// The native capture a plan binds itself to when it changes the agent's
// native configuration as a whole: the covered roots and exclusions, the
// digest of the home's native snapshot at planning time and, for a restore
// from a native backup, the digest of the snapshot it will put back. Apply
// recomputes it under the target lock and refuses when the two differ.

#include <optional>
#include <string>
#include <vector>

#include "home/native/native_snapshot.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/value.hpp"
#include "storage/digest/digest.hpp"
#include "platform/errors.hpp"

namespace tolo {

struct NativeCapture {
  BaseRoot base_root = BaseRoot::target;
  std::vector<std::string> roots;
  std::vector<std::string> excluded;
  DigestText current_digest;
  std::optional<DigestText> restore_digest;

  // Equal members, the lists in the same order.
  bool operator==(const NativeCapture&) const = default;
};

// The plan member "native_capture": "base_root", "roots", "excluded",
// "current_digest", "restore_digest" (null when none), in this order.
json::Value serialize_native_capture(const NativeCapture& capture);

// Reads the plan member back. An object only: other keys are skipped, a
// recognised key given twice is refused, "roots", "excluded" and
// "current_digest" are required, an absent "base_root" means target and an
// absent or null "restore_digest" means none.
json::Decoded<NativeCapture> deserialize_native_capture(const json::Value& value);

// The one refusal for a member that does not decode: stale "invalid native
// capture binding". The decoder's own text is dropped: such a plan was not
// made by this provider or was altered, and a new plan is needed.
ProtocolError invalid_native_capture_error(const json::DecodeError& error);

}  // namespace tolo
