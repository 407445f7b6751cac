#pragma once
// The way past a refusal of a maintenance command, a plan or an apply whose
// record names a system call which failed and nothing that gets past it. A
// failed call moves nothing, so the command can be run again once the call
// goes through.

#include "platform/errors.hpp"

namespace tolo {

// `error` with the way past the failed call its record names, unless it
// names none (or is a declaration error) or already carries a way out
// (given, or among what callers added). A call whose text ends the answer:
// "; once it can be {what the call does, as done}, the command can be run
// again" (listed, read, opened, locked, looked for, ...), or "; the command
// can be run again" when what it does is not named; after what callers
// added: "; the command can be run again".
ProtocolError with_way_past_failed_call(ProtocolError error);

}  // namespace tolo
