#pragma once
// The way past a refusal of a maintenance command, a plan or an apply that
// names a system call which failed ("{path}: {system error}") and nothing that gets
// past it. A failed call moves nothing, so the command can be run again once
// the call goes through.

#include "platform/errors.hpp"

namespace tolo {

// `error` with the way past the failed call it names appended, unless it
// names none (or a declaration error), carries its way out, or says what gets past it
// (running a command again, recovery, a release, a restore, moving
// something). After "cannot {verb} ...: {system error}" ending the message:
// "; once it can be {verb, as done}, the command can be run again" (listed,
// read, opened, locked, looked for, ...); after a message that goes on past
// the system error and ends "no effect was made": ", and the command can be
// run again"; else "; the command can be run again".
ProtocolError with_way_past_failed_call(ProtocolError error);

}  // namespace tolo
