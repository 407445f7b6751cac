#pragma once
// A scratch target with its forward store open, and the few steps the
// engine's tests arrange an operation with: a request, a change observed
// from the target, an admission, and direct reads and writes of the rows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forward/changes/forward_change.hpp"
#include "forward/request/bound_plan_check.hpp"
#include "forward/store/forward_store.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"

namespace tolo::test {

inline constexpr std::string_view kControl = ".tolo-setup-system";
inline constexpr std::string_view kForwardMessage =
    "forward configuration request, content or physical target changed; recovery requires the original request";

// Whether `result` failed with the forward catch-all.
::testing::AssertionResult forward_error(const auto& result) {
  return failed_with(result, ErrorCode::recovery_required, kForwardMessage);
}

class EngineTarget {
 public:
  // The store, opened on first use.
  ForwardStore& store();
  void close_store() { store_.reset(); }

  // An install request for `id` with digests of the right form.
  forward::ForwardRequest request(std::string id = "op-1") const;

  // The change of `path` to `content` with `mode`, or its removal, observed
  // from the target as it stands now.
  forward::ForwardChange change(std::string path, std::optional<std::string> content, unsigned mode = 0644);

  // Admits `changes` for `request` in `phase`; the test fails otherwise.
  void admit(const forward::ForwardRequest& request, const forward::ForwardChanges& changes,
             std::string_view phase = "prepared");

  // The first column of every row of `sql` on the open store, as bytes
  // (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql);
  void exec(const std::string& sql);

  // A path beneath the control directory.
  std::string control(std::string_view relative = "") const;

  Scratch dir;

 private:
  std::optional<ForwardStore> store_;
};

}  // namespace tolo::test
