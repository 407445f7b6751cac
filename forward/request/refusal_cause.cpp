#include "forward/request/refusal_cause.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "storage/fs/sys_result.hpp"
#include "storage/records/records_errors.hpp"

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

// The records layer names a failed look of its session re-check in the
// message itself, "{fixed}; {path}: {system error}", and keeps no cause (the
// software store and recovery word their own ways past it): the error that
// look failed with, when `message` is such a refusal.
std::optional<int> failed_records_look(std::string_view message) {
  if (!message.starts_with(kRecordsInconsistentMessage)) return std::nullopt;
  const std::string_view named = message.substr(kRecordsInconsistentMessage.size());
  const std::size_t colon = named.rfind(": ");
  if (!named.starts_with("; ") || colon == std::string_view::npos) return std::nullopt;
  const std::string_view said = named.substr(colon + 2);
  for (int err = 1; err < 256; ++err)
    if (!tells_state(err) && errno_text(err) == said) return err;
  return std::nullopt;
}

}  // namespace

ProtocolError name_refusal_cause(ProtocolError error, ForwardCommand command) {
  if (!error.cause) {
    if (const std::optional<int> err = failed_records_look(error.message))
      error.message +=
          fmt::format("; {}", run_again(NamedCause{NamedCause::Kind::failed_call, "", "", *err}, command));
    return error;
  }
  const NamedCause cause = std::move(*error.cause);
  error.cause.reset();
  if (cause.kind == NamedCause::Kind::failed_call)
    error.message += fmt::format("; {}; {}", cause.text(), run_again(cause, command));
  else if (cause.kind == NamedCause::Kind::damaged)
    error.message += fmt::format("; the forward store is damaged: {}", cause.text());
  else
    error.message += fmt::format("; {}, then {}", cause.text(), then_again(command));
  return error;
}

}  // namespace tolo::forward
