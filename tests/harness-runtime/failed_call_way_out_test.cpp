// The way past a maintenance refusal that names a failed call.

#include <gtest/gtest.h>

#include "harness-runtime/src/maintenance/failed_call_way_out.hpp"

namespace tolo {
namespace {

TEST(FailedCallWayOut, AppendedOnlyWhereAFailedCallHasNone) {
  const std::string io = errno_text(EIO);
  const std::string again = "the command can be run again";
  const struct {
    std::string message;
    std::string expected;  // empty: unchanged
  } cases[] = {
      {"cannot list /t/.c/backups: " + io, "cannot list /t/.c/backups: " + io + "; once it can be listed, " + again},
      {"cannot open lock file /t/.c/target.lock: " + errno_text(EACCES),
       "cannot open lock file /t/.c/target.lock: " + errno_text(EACCES) + "; once it can be opened, " + again},
      {"cannot lock /t/.c/target.lock: " + io, "cannot lock /t/.c/target.lock: " + io + "; once it can be locked, " +
                                                   again},
      {"cannot stage /t/HELD; /t/.HELD.staging: " + io,
       "cannot stage /t/HELD; /t/.HELD.staging: " + io + "; once it can be staged, " + again},
      // A verb not known here, or no "cannot" at all: the plain way out.
      {"x could not be fsynced; /t/x: " + io, "x could not be fsynced; /t/x: " + io + "; " + again},
      // Text after the failed call says what stands; the way out follows it.
      {"cannot stage /t/.j: " + io + "; no effect was made",
       "cannot stage /t/.j: " + io + "; no effect was made, and " + again},
      {"cannot read /t/a: " + io + "; the change was undone from slot-000000000002, and the target is as it was",
       "cannot read /t/a: " + io + "; the change was undone from slot-000000000002, and the target is as it was; " +
           again},
      // A way out already said, or no failed call: left alone.
      {"cannot open /t/j: " + io + "; once it can be opened, " + again, ""},
      {"cannot read /t/a: " + io + "; recovery is required: run recover-operation", ""},
      {"another process holds /t/.c/target.lock", ""},
      {"cannot list /t/missing: " + errno_text(ENOENT), ""},
      {"the text " + io + " in passing, not as a call's error", ""},
  };
  for (const auto& c : cases) {
    const ProtocolError refused = with_way_past_failed_call(ProtocolError::coded(ReasonCode::provider_unavailable,
                                                                                 c.message));
    EXPECT_EQ(refused.message, c.expected.empty() ? c.message : c.expected) << c.message;
  }
  const ProtocolError declaration = with_way_past_failed_call(ProtocolError::declaration("cannot list /t: " + io));
  EXPECT_EQ(declaration.message, "cannot list /t: " + io);
}

}  // namespace
}  // namespace tolo
