#include <gtest/gtest.h>
#include <unistd.h>

#include "forward/completion/completion.hpp"
#include "forward/executor/change_convergence.hpp"
#include "forward/records/context_records.hpp"
#include "forward/support/engine_fixture.hpp"
#include "platform/json/writer.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"

namespace tolo::forward {
namespace {

using test::EngineTarget;
using test::kForwardMessage;

using test::forward_error;

const std::string kLedgerPath = ".tolo-setup-system/written-fields.json";
const std::string kStatePath = "OLVENT-TOLO-PROVIDER.json";

class Completion : public ::testing::Test, public EngineTarget {
 protected:
  // An operation admitted as applying that writes one file, converged.
  void converge_one() {
    admit(request(), {change("prompts/x.md", "x\n")}, "applying");
    ASSERT_TRUE(converge_forward_operation(store(), request()).has_value());
  }
  ForwardChanges appended() { return {change(kLedgerPath, "{}", 0600), change(kStatePath, "{\"s\":1}", 0600)}; }
  std::vector<std::string> column(const std::string& sql) { return rows(sql); }
  json::Value outcome() {
    json::Object o;
    o.push("state", "verified");
    return json::Value(std::move(o));
  }
};

TEST_F(Completion, FinishingAppendsTwoChangesAndCompletionClearsThem) {
  converge_one();
  EXPECT_EQ(dir.read("prompts/x.md"), "x\n");
  ASSERT_TRUE(advance_operation_to_finishing(store(), request(), appended(), outcome()).has_value());
  EXPECT_EQ(column("SELECT sequence || ' ' || json_extract(CAST(metadata AS TEXT), '$.path') FROM changes ORDER BY "
                   "sequence"),
            (std::vector<std::string>{"0 prompts/x.md", "1 " + kLedgerPath, "2 " + kStatePath}));
  EXPECT_EQ(column("SELECT phase || ' ' || CAST(outcome AS TEXT) FROM operations"),
            std::vector<std::string>{R"(finishing {"state":"verified"})"});
  // Finishing again is refused: the row is no longer applying.
  EXPECT_TRUE(forward_error(advance_operation_to_finishing(store(), request(), appended(), outcome())));

  // Completion needs every change in place, then an empty transaction directory.
  EXPECT_TRUE(forward_error(complete_forward_operation(store(), request())));
  ASSERT_TRUE(converge_forward_operation(store(), request()).has_value());
  EXPECT_EQ(dir.read(kStatePath), "{\"s\":1}");
  dir.write(".tolo-setup-system/transaction/stray", "x");
  EXPECT_TRUE(forward_error(complete_forward_operation(store(), request())));
  EXPECT_EQ(column("SELECT phase FROM operations"), std::vector<std::string>{"finishing"});
  ASSERT_EQ(::unlink(dir.at(control("transaction/stray")).c_str()), 0);

  auto answer = complete_forward_operation(store(), request());
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(json::to_compact(*answer), R"({"state":"verified"})");
  EXPECT_EQ(column("SELECT phase || ' ' || ifnull(active, 'NULL') || ' ' || CAST(context AS TEXT) FROM operations"),
            std::vector<std::string>{R"(completed NULL {"written_fields":{},"sequence":1})"});
  EXPECT_EQ(column("SELECT count(*) FROM changes"), std::vector<std::string>{"0"});
  EXPECT_FALSE(dir.exists(".tolo-setup-system/transaction"));
}

TEST_F(Completion, FinishingRefusesWhatAdmissionDidNotSee) {
  converge_one();
  // A file completion writes that is already a recorded change.
  ForwardChanges twice = appended();
  twice[1] = change("prompts/x.md", "y\n", 0600);
  EXPECT_TRUE(forward_error(advance_operation_to_finishing(store(), request(), twice, outcome())));
  // A ledger that changed after its observation.
  const ForwardChanges observed = appended();
  dir.write(kLedgerPath, "{\"a\":[]}");
  EXPECT_TRUE(forward_error(advance_operation_to_finishing(store(), request(), observed, outcome())));
  // A recorded change no longer in place.
  ASSERT_EQ(::unlink(dir.at(kLedgerPath).c_str()), 0);
  dir.write("prompts/x.md", "changed\n");
  EXPECT_TRUE(forward_error(advance_operation_to_finishing(store(), request(), appended(), outcome())));
  EXPECT_EQ(column("SELECT phase FROM operations"), std::vector<std::string>{"applying"});
  EXPECT_EQ(column("SELECT count(*) FROM changes"), std::vector<std::string>{"1"});
}

// A completed row's place is past every row completed before it, counted or
// placed: a store made anew from a damaged one keeps its rows' places but
// may have lost rows placed before some of them.
TEST_F(Completion, ACompletedRowIsPlacedPastEveryEarlierRow) {
  const auto place_after = [&](const std::vector<std::string>& contexts) {
    exec("DELETE FROM operations");
    int n = 0;
    for (const std::string& context : contexts)
      exec("INSERT INTO operations VALUES ('done-" + std::to_string(n++) + "','d',x'00',CAST('" + context +
           "' AS BLOB),NULL,'completed',NULL,x'7b7d')");
    exec("INSERT INTO operations VALUES ('op-1','d',x'00',x'7b7d',NULL,'finishing',1,x'7b7d')");
    const json::Value kept = completed_context_to_json({});
    EXPECT_TRUE(mark_operation_completed(store().database(), "op-1", kept).has_value());
    return column("SELECT json_extract(CAST(context AS TEXT),'$.sequence') FROM operations WHERE id='op-1'");
  };
  const std::vector<std::tuple<const char*, std::vector<std::string>, std::string>> cases = {
      {"the first", {}, "1"},
      {"after placed rows", {R"({"written_fields":{},"sequence":1})", R"({"written_fields":{},"sequence":2})"}, "3"},
      {"after rows lost below the furthest place",
       {R"({"written_fields":{},"sequence":1})", R"({"written_fields":{},"sequence":5})"}, "6"},
      {"after rows of earlier builds and a cancellation", {R"({"written_fields":{}})", "{}", "{}"}, "4"},
      {"after a row whose place does not read", {R"({"written_fields":{},"sequence":-7})", "{"}, "3"},
  };
  for (const auto& [name, contexts, expected] : cases)
    EXPECT_EQ(place_after(contexts), std::vector<std::string>{expected}) << name;
}

}  // namespace
}  // namespace tolo::forward
