#pragma once
// Assertions on failures as values: the exact code or reason and the exact
// message, shown whole when they differ.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace tolo::test {

// The result failed with exactly this code and rendered text.
template <class T>
::testing::AssertionResult failed_with(const Result<T>& result, ErrorCode code, std::string_view message) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  if (result.error().code != code || result.error().rendered() != message)
    return ::testing::AssertionFailure() << "failed with " << result.error().display();
  return ::testing::AssertionSuccess();
}

// The protocol refusal has exactly this reason and rendered text.
template <class T>
::testing::AssertionResult refused_with(const ProtocolResult<T>& result, ReasonCode reason, std::string_view message) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  if (result.error().reason != reason || result.error().rendered() != message)
    return ::testing::AssertionFailure() << "refused with " << result.error().display();
  return ::testing::AssertionSuccess();
}

// The failure as it is printed: its code's or reason's name and its message.
template <class T>
std::string shown(const Result<T>& result) {
  return result ? std::string("succeeded") : result.error().display();
}
template <class T>
std::string shown(const ProtocolResult<T>& result) {
  return result ? std::string("succeeded") : result.error().display();
}

}  // namespace tolo::test
