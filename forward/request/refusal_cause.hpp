#pragma once
// What a forward refusal names after its fixed text. The engine meets many
// things with one catch-all sentence; where what it met was a system call
// that failed, or an entry standing where it needs a file or a directory
// (a symbolic link, a second link, another kind of entry), the refusal says
// so, with the path, and says what gets past it for the command it answers.

#include <cstdint>

#include "platform/errors.hpp"

namespace tolo::forward {

// The command a refusal answers: what running it again does differs.
enum class ForwardCommand : std::uint8_t { plan, apply, prepare, cancel };

// `error` as it is, unless it carries a cause (NamedCause, kept by the
// engine's primitives); then its message goes on with:
//   a failed call: "; {path}: {system error}; " and, for a plan, "no effect
//     was made, and the command can be run again", for an apply "applying
//     the same plan again finishes the operation", for --prepare and
//     --cancel "the command can be run again"; a cause that stays until
//     someone acts on it (no permission, a read-only or a full filesystem)
//     puts "once that is put right, " before that;
//   an entry in the way: "; {path} {what it is, and what moves it}, then "
//     and "run the same plan-operation again", "apply the same plan again"
//     or "run the same command again".
// The cause is dropped once named, so that it is named once; a message that
// ends naming the failed call already (as the records layer's do) goes on
// with the way past it alone.
ProtocolError name_refusal_cause(ProtocolError error, ForwardCommand command);

}  // namespace tolo::forward
