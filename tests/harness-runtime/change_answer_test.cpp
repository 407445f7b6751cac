// What the change reports read back from the transaction's answer.

#include <gtest/gtest.h>

#include "harness-runtime/src/maintenance/change_answer.hpp"
#include "platform/json/reader.hpp"

namespace tolo {
namespace {

// Parses small JSON answers and checks the two formatters on them: a string backup reference comes
// through whole, a string digest is cut to `sha256:` and its first 12 hex digits, and a null, a
// number, a missing member or an answer that is an array gives "(none)".
TEST(ChangeAnswer, MembersThatAreNotStringsShowAsNone) {
  const struct {
    std::string_view answer;
    std::string_view backup;
    std::string_view identity;
  } cases[] = {
      {R"({"backup_ref":"slot-000000000007","target_identity_digest":"sha256:0123456789abcdef0123"})",
       "slot-000000000007", "sha256:0123456789ab"},
      {R"({"backup_ref":null,"target_identity_digest":7})", "(none)", "(none)"},
      {R"({})", "(none)", "(none)"},
      {R"(["slot-000000000007"])", "(none)", "(none)"},
  };
  for (const auto& c : cases) {
    const json::Value answer = json::read(c.answer).value();
    EXPECT_EQ(format_recorded_backup_ref(answer), c.backup) << c.answer;
    EXPECT_EQ(format_recorded_identity(answer), c.identity) << c.answer;
  }
}

}  // namespace
}  // namespace tolo
