#pragma once
// The one error of every failed status, listing, read, creation, removal or
// mode change on a native snapshot member.

#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

// state_unavailable "cannot access native snapshot member {}" (the path),
// with the system error as its cause.
ProviderError snapshot_access_error(std::string_view path, int err);

}  // namespace tolo
