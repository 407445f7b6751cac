#include "harness-runtime/src/maintenance/failed_call_way_out.hpp"

#include <string>
#include <utility>

namespace tolo {

ProtocolError with_way_past_failed_call(ProtocolError error) {
  if (error.is_declaration() || says_way_out(error)) return error;
  if (!names_failed_call(error)) return error;
  // What stands after the call is said first; the way on follows it.
  const std::string_view done = error.added.empty() ? error.failed_call.done : std::string_view();
  error.set_way_out(run_again_clause(done.empty() ? std::string("the command can be run again")
                                                  : fmt::format("once it can be {}, the command can be run again", done)));
  return error;
}

}  // namespace tolo
