#pragma once
// launch: starts the program a prefix exposes, and nothing else. It takes
// no lock, opens no store and writes nothing; it proves that the exposure
// still describes the installed bytes and then replaces this process with
// exactly the file it verified.

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "provider-v3/src/argv/provider_request.hpp"

namespace tolo {

// Returns only with a refusal (provider_unavailable): on success the
// process is the launched program, with the arguments after "--" and the
// agent's home variable set to the target text as typed.
ProtocolError run_launch(const HarnessDescriptor& descriptor, const request::Launch& request);

}  // namespace tolo
