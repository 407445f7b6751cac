#pragma once
// A scratch target directory per test, file helpers to lay out hostile
// trees in it, and the provider state an apply would leave. Nothing here
// touches the real home directory.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "home/provider_state/provider_state.hpp"
#include "storage/errors.hpp"

namespace tolo::writes_test {

class ScratchTarget {
 public:
  ScratchTarget();
  ~ScratchTarget();
  ScratchTarget(const ScratchTarget&) = delete;
  ScratchTarget& operator=(const ScratchTarget&) = delete;

  const std::string& path() const { return path_; }
  std::string at(std::string_view relative) const;

  // Each creates missing parent directories first.
  void write(std::string_view relative, std::string_view content, mode_t mode = 0644) const;
  void mkdir(std::string_view relative) const;
  void symlink(std::string_view link_target, std::string_view relative) const;
  void fifo(std::string_view relative) const;

  std::string read(std::string_view relative) const;
  bool exists(std::string_view relative) const;  // a final link is not followed
  mode_t mode(std::string_view relative) const;

 private:
  std::string path_;
};

// A current state as an apply by this provider would record it for the
// target at `canonical_target`, with the given written paths.
ProviderState managed_state(const std::string& canonical_target, std::vector<std::string> written_paths);
// Writes it as the target's state file.
void write_state_file(const ScratchTarget& target, const ProviderState& state);

// The protocol refusal has exactly this reason and message.
template <class T>
::testing::AssertionResult refused_with(const ProtocolResult<T>& result, ReasonCode reason, std::string_view message) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  if (result.error().reason != reason || result.error().message != message)
    return ::testing::AssertionFailure() << "refused with " << result.error().display();
  return ::testing::AssertionSuccess();
}

}  // namespace tolo::writes_test
