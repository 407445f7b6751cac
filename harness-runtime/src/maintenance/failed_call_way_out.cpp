#include "harness-runtime/src/maintenance/failed_call_way_out.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace tolo {

namespace {

// Where `message` names a call that failed with an error that says nothing
// of what the tree holds: the position of ": {system error}" ending the
// message or followed by "; ", the earliest; npos when there is none.
std::size_t failed_call_at(std::string_view message, std::size_t& end) {
  std::size_t found = std::string_view::npos;
  for (int err : kFailedCallErrors) {
    const std::string named = ": " + errno_text(err);
    for (std::size_t at = message.find(named); at != std::string_view::npos; at = message.find(named, at + 1)) {
      const std::size_t after = at + named.size();
      if (after != message.size() && message.substr(after, 2) != "; ") continue;
      if (at < found) {
        found = at;
        end = after;
      }
      break;
    }
  }
  return found;
}

// What a message names as getting past what refused it.
bool says_way_out(std::string_view message) {
  for (std::string_view words : {"again", "recover-operation", "release --backup", "restore --", "move it", "--cancel",
                                 "rollback --to"})
    if (message.find(words) != std::string_view::npos) return true;
  return false;
}

// "cannot {verb}" as done, for "once it can be {done}"; empty for a verb
// not known here.
std::string_view done_form(std::string_view clause) {
  constexpr std::pair<std::string_view, std::string_view> kVerbs[] = {
      {"list ", "listed"},     {"read ", "read"},       {"open ", "opened"},       {"lock ", "locked"},
      {"look for ", "looked for"}, {"stage ", "staged"}, {"remove ", "removed"},   {"flush ", "flushed"},
      {"create ", "created"},  {"write ", "written"},   {"rename ", "renamed"},    {"reach ", "reached"}};
  for (const auto& [verb, done] : kVerbs)
    if (clause.starts_with(verb)) return done;
  return {};
}

}  // namespace

ProtocolError with_way_past_failed_call(ProtocolError error) {
  if (error.is_declaration() || error.way_out) return error;
  const std::string_view message = error.message;
  std::size_t end = 0;
  const std::size_t at = failed_call_at(message, end);
  if (at == std::string_view::npos || says_way_out(message)) return error;
  if (end != message.size()) {
    error.message += message.ends_with("no effect was made") ? ", and the command can be run again"
                                                             : "; the command can be run again";
    return error;
  }
  // The verb of the last "cannot ..." before the failed call is the call's.
  const std::size_t cannot = message.rfind("cannot ", at);
  const std::string_view done =
      cannot == std::string_view::npos ? std::string_view() : done_form(message.substr(cannot + 7, at - cannot - 7));
  error.message += done.empty() ? std::string("; the command can be run again")
                                : fmt::format("; once it can be {}, the command can be run again", done);
  return error;
}

}  // namespace tolo
