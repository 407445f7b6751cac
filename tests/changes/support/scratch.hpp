#pragma once
// A scratch directory per test with helpers to lay out targets, catalog
// setups and backup slots in it. Nothing here touches the real home
// directory.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "storage/errors.hpp"

namespace tolo::changes_test {

class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string at(std::string_view relative) const;

  // Each creates missing parent directories first.
  void write(std::string_view relative, std::string_view content, mode_t mode = 0644) const;
  void mkdir(std::string_view relative) const;
  void symlink(std::string_view link_target, std::string_view relative) const;
  void fifo(std::string_view relative) const;
  bool exists(std::string_view relative) const;  // a final link is not followed

  // A completed schema 1 slot `ref` of the target at `target` (relative to
  // the scratch root) whose payload holds AGENTS.md with `agents`.
  void completed_slot(std::string_view target, std::string_view ref, std::string_view agents) const;

 private:
  std::string path_;
};

// The protocol refusal has exactly this reason and message.
template <class T>
::testing::AssertionResult refused_with(const ProtocolResult<T>& result, ReasonCode reason, std::string_view message) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  if (result.error().reason != reason || result.error().message != message)
    return ::testing::AssertionFailure() << "refused with " << result.error().display();
  return ::testing::AssertionSuccess();
}

}  // namespace tolo::changes_test
