// The way past a maintenance refusal that names a failed call.

#include <gtest/gtest.h>

#include "harness-runtime/src/maintenance/failed_call_way_out.hpp"

namespace tolo {
namespace {

// Builds refusals with and without a failed call, passes them through with_way_past_failed_call
// and compares the whole rendered text. The way out is added after the message and its clauses,
// and only if no clause gives one already. A call that failed with ENOENT and a declaration error
// come back with their text unchanged.
TEST(FailedCallWayOut, AppendedOnlyWhereAFailedCallHasNone) {
  // The error text comes from errno_text on both sides of a case, so the expected strings hold
  // whatever wording the platform gives EIO.
  const std::string io = errno_text(EIO);
  const std::string again = "the command can be run again";
  // Every refusal in the table has the same reason code, so a case differs only in its message,
  // call, clauses and way out.
  const auto refusal = [](std::string message, FailedCall call, std::vector<Clause> added = {},
                          std::optional<Clause> way_out = std::nullopt) {
    ProtocolError error = ProtocolError::coded(ReasonCode::provider_unavailable, std::move(message));
    error.failed_call = call;
    for (Clause& clause : added) error.added.push_back(std::move(clause));
    error.way_out = std::move(way_out);
    return error;
  };
  // The call's verb becomes the condition: "listed" gives "once it can be listed, the command can
  // be run again", while {EIO} with no verb gives just "the command can be run again".
  const struct {
    ProtocolError refused;
    std::string expected;
  } cases[] = {
      {refusal("cannot list /t/.c/backups: " + io, {EIO, "listed"}),
       "cannot list /t/.c/backups: " + io + "; once it can be listed, " + again},
      {refusal("cannot open lock file /t/.c/target.lock: " + errno_text(EACCES), {EACCES, "opened"}),
       "cannot open lock file /t/.c/target.lock: " + errno_text(EACCES) + "; once it can be opened, " + again},
      // What the call does not named: the plain way out.
      {refusal("x could not be fsynced; /t/x: " + io, {EIO}), "x could not be fsynced; /t/x: " + io + "; " + again},
      // What stands after the call is said first; the way out follows it.
      {refusal("cannot read /t/a: " + io, {EIO, "read"},
               {Clause{"the change was undone from slot-000000000002, and the target is as it was"}}),
       "cannot read /t/a: " + io + "; the change was undone from slot-000000000002, and the target is as it was; " +
           again},
      // A way out already given, or among what was added, or no failed call: left alone.
      {refusal("cannot open /t/j: " + io, {EIO, "opened"}, {}, run_again_clause("once it can be opened, " + again)),
       "cannot open /t/j: " + io + "; once it can be opened, " + again},
      {refusal("cannot read /t/a: " + io, {EIO, "read"},
               {Clause{"run recover-operation --target /t --json to move it aside", "; ", WayKind::other},
                Clause{"no effect was made"}}),
       "cannot read /t/a: " + io + "; run recover-operation --target /t --json to move it aside; no effect was made"},
      {refusal("another process holds /t/.c/target.lock", {}), "another process holds /t/.c/target.lock"},
      {refusal("cannot list /t/missing: " + errno_text(ENOENT), {ENOENT, "listed"}),
       "cannot list /t/missing: " + errno_text(ENOENT)},
      {refusal("the text " + io + " in passing, not as a call's error", {}),
       "the text " + io + " in passing, not as a call's error"},
  };
  for (const auto& c : cases) {
    const ProtocolError refused = with_way_past_failed_call(c.refused);
    EXPECT_EQ(refused.rendered(), c.expected) << c.refused.message;
  }
  // Built apart from the table because the helper above makes only coded errors. It carries the
  // same EIO and "listed" as the first case yet gains nothing, so the kind of error decides as
  // well as the call.
  ProtocolError declaration = ProtocolError::declaration("cannot list /t: " + io);
  declaration.failed_call = {EIO, "listed"};
  EXPECT_EQ(with_way_past_failed_call(declaration).rendered(), "cannot list /t: " + io);
}

}  // namespace
}  // namespace tolo
