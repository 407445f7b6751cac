#pragma once
// The identity pair as the forward store keeps it: the compact JSON array
// [device,inode]. The owner row of the forward store and the stage column of
// its operations use this form; every failure is the forward engine's
// catch-all error, without a source.

#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/errors.hpp"
#include "storage/fs/identity.hpp"

namespace tolo {

// "[device,inode]" through the forward engine's bounded encoder.
Result<std::string> encode_identity_pair(const Identity& identity);

// A stored JSON text as a generic value: at most 8 MiB, nested at most 127
// levels, one value with nothing but blanks around it; a repeated member
// keeps its last value.
Result<json::Value> decode_bounded_json(std::string_view text);

// A stored text that must hold an array of exactly two non-negative
// integers that fit in 64 bits, read as device and inode.
Result<Identity> decode_bounded_json_value(std::string_view text);

}  // namespace tolo
