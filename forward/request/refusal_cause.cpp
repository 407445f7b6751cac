#include "forward/request/refusal_cause.hpp"

#include <cerrno>
#include <string>
#include <string_view>

namespace tolo::forward {

namespace {

// A refused call whose cause stays until someone acts on it; any other
// passes, and the same call may succeed the next time.
bool stays(int err) { return err == EACCES || err == EPERM || err == EROFS || err == ENOSPC || err == EDQUOT; }

std::string run_again(const NamedCause& cause, ForwardCommand command) {
  const std::string_view put_right = stays(cause.err) ? "once that is put right, " : "";
  switch (command) {
    case ForwardCommand::plan:
      return fmt::format("no effect was made, and {}the command can be run again", put_right);
    case ForwardCommand::apply:
      return fmt::format("{}applying the same plan again finishes the operation", put_right);
    case ForwardCommand::prepare:
    case ForwardCommand::cancel: break;
  }
  return fmt::format("{}the command can be run again", put_right);
}

std::string_view then_again(ForwardCommand command) {
  switch (command) {
    case ForwardCommand::plan: return "run the same plan-operation again";
    case ForwardCommand::apply: return "apply the same plan again";
    case ForwardCommand::prepare:
    case ForwardCommand::cancel: break;
  }
  return "run the same command again";
}

}  // namespace

ProtocolError name_refusal_cause(ProtocolError error, ForwardCommand command) {
  if (!error.cause) return error;
  const NamedCause cause = std::move(*error.cause);
  error.cause.reset();
  if (cause.kind == NamedCause::Kind::failed_call) {
    // The records layer names the call in its text already.
    if (!cause.in_text) error.message += "; " + cause.text();
    error.message += "; " + run_again(cause, command);
  } else if (cause.kind == NamedCause::Kind::damaged)
    error.message += fmt::format("; the forward store is damaged: {}", cause.text());
  else
    error.message += fmt::format("; {}, then {}", cause.text(), then_again(command));
  return error;
}

}  // namespace tolo::forward
