#pragma once
// The descriptor of this build: the one constant the entry lends to the
// executors. Only the entry and the tests name it.

#include "model/harness_descriptor.hpp"

namespace tolo {

const HarnessDescriptor& product_descriptor();

}  // namespace tolo
