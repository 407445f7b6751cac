#include "forward/request/refusal_cause.hpp"

#include <cerrno>
#include <string>
#include <string_view>

namespace tolo::forward {

namespace {

// A refused call whose cause stays until someone acts on it; any other
// passes, and the same call may succeed the next time.
bool stays(int err) { return err == EACCES || err == EPERM || err == EROFS || err == ENOSPC || err == EDQUOT; }

// The way past a failed call, after what was added for it: a plan made
// nothing, so it says so first.
void add_run_again(ProtocolError& error, const NamedCause& cause, ForwardCommand command) {
  const std::string_view put_right = stays(cause.err) ? "once that is put right, " : "";
  switch (command) {
    case ForwardCommand::plan:
      error.add("no effect was made");
      error.set_way_out(run_again_clause(fmt::format("{}the command can be run again", put_right), ", and "));
      return;
    case ForwardCommand::apply:
      error.set_way_out(
          run_again_clause(fmt::format("{}applying the same plan again finishes the operation", put_right)));
      return;
    case ForwardCommand::prepare:
    case ForwardCommand::cancel: break;
  }
  error.set_way_out(run_again_clause(fmt::format("{}the command can be run again", put_right)));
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
    if (!cause.in_text) error.add(cause.text());
    add_run_again(error, cause, command);
  } else if (cause.kind == NamedCause::Kind::damaged) {
    error.add(fmt::format("the forward store is damaged: {}", cause.text()));
  } else {
    error.add(cause.text());
    error.set_way_out(run_again_clause(std::string(then_again(command)), ", then "));
  }
  return error;
}

}  // namespace tolo::forward
