#pragma once
// The answer of a command or branch this build does not carry yet. Kept in
// one place so that each can be removed as its executor arrives.

#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

inline ProtocolError not_carried(std::string_view what) {
  return ProtocolError::coded(ReasonCode::unsupported_operation,
                              fmt::format("this build does not carry {} yet", what));
}

}  // namespace tolo
