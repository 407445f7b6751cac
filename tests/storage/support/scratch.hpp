#pragma once
// A scratch directory per test and small helpers to build hostile trees in
// it. Nothing here touches the real home directory.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "storage/errors.hpp"

namespace tolo::test {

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
  void symlink(std::string_view target, std::string_view relative) const;
  void fifo(std::string_view relative) const;

  std::string read(std::string_view relative) const;
  bool exists(std::string_view relative) const;  // without following a final link
  mode_t mode(std::string_view relative) const;  // permission bits, link not followed

 private:
  std::string path_;
};

// Sets the umask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask);
  ~UmaskScope();

 private:
  mode_t saved_;
};

// The result failed with exactly this code and message.
template <class T>
::testing::AssertionResult failed_with(const Result<T>& result, ErrorCode code, std::string_view message) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  if (result.error().code != code || result.error().message != message)
    return ::testing::AssertionFailure() << "failed with " << result.error().display();
  return ::testing::AssertionSuccess();
}

}  // namespace tolo::test
