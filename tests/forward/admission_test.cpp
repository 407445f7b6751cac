/*
 * Tests how a forward operation is admitted to the store and how its state is read back. Limits on
 * the request and on the changes are checked first through the validators alone. The fixture tests
 * then run the admission transaction against a scratch target and inspect the resulting rows with
 * SQL. Some of them rewrite rows directly to reach phases that admission alone does not produce,
 * so they depend on the column names and phase strings of the store.
 */
#include <gtest/gtest.h>

#include <functional>

#include "forward/admission/admission.hpp"
#include "forward/admission/operation_state.hpp"
#include "forward/preparation/preparation.hpp"
#include "forward/records/context_records.hpp"
#include "forward/support/engine_fixture.hpp"
#include "platform/json/writer.hpp"
#include "support/result_assertions.hpp"

namespace tolo::forward {
namespace {

using test::EngineTarget;
using test::kForwardMessage;

using test::forward_error;

// EngineTarget is a plain base and not a fixture, which lets the limit tests use one on its own.
class AdmissionTest : public ::testing::Test, public EngineTarget {
 protected:
  // Runs one admission with an empty context. The phase defaults to prepared, and tests pass
  // "applying" to start a row further on.
  Result<void> admit_now(const ForwardRequest& r, const ForwardChanges& changes, std::string_view phase = "prepared") {
    return run_forward_admission_transaction(store(), r, context_to_json(Context{}), changes, phase);
  }
  // A failed read is recorded as a test failure before none is returned, so an expected none
  // cannot hide an error.
  ForwardOperationState::Kind state(const ForwardRequest& r) {
    auto read = read_forward_operation_state(store(), r);
    EXPECT_TRUE(read.has_value()) << read.error().display();
    return read ? read->kind : ForwardOperationState::Kind::none;
  }
};

TEST(AdmissionLimits, RequestFields) {
  EngineTarget t;
  // 64 + 62 + 2 gives 128 characters, the longest identifier allowed, with both punctuation
  // characters included.
  const ForwardRequest valid = t.request(std::string(64, 'a') + std::string(62, 'Z') + "_-");
  EXPECT_EQ(valid.operation_id.size(), 128u);
  EXPECT_TRUE(validate_forward_request_fields(valid).has_value());
  // Each edit spoils a single field of a valid request.
  const std::vector<std::pair<const char*, std::function<void(ForwardRequest&)>>> refused = {
      {"129 characters", [](ForwardRequest& r) { r.operation_id = std::string(129, 'a'); }},
      {"empty identifier", [](ForwardRequest& r) { r.operation_id.clear(); }},
      {"a full stop", [](ForwardRequest& r) { r.operation_id = "op.1"; }},
      {"upper-case plan digest", [](ForwardRequest& r) { r.plan_digest = "sha256:" + std::string(64, 'A'); }},
      {"short target digest", [](ForwardRequest& r) { r.expected_target_digest = "sha256:abc"; }},
      {"another operation", [](ForwardRequest& r) { r.operation = "backup"; }},
      {"another scope", [](ForwardRequest& r) { r.target_scope = "global"; }},
  };
  for (const auto& [name, edit] : refused) {
    ForwardRequest r = valid;
    edit(r);
    // An unchanged identifier means that another field was spoilt, and those cases expect the
    // general forward error. A bad identifier has a message of its own, checked below.
    if (r.operation_id == valid.operation_id) {
      EXPECT_TRUE(forward_error(validate_forward_request_fields(r))) << name;
      continue;
    }
    // An identifier the store cannot record is named, with what gets past it.
    EXPECT_TRUE(test::failed_with(validate_forward_request_fields(r), ErrorCode::recovery_required,
                                  std::string(kForwardMessage) + "; the operation identifier \"" + r.operation_id +
                                      "\" is not 1 to 128 ASCII letters, digits, '_' or '-', which the forward store "
                                      "records an operation under; no effect was made; plan again with such an "
                                      "--operation-id"))
        << name;
  }
}

TEST(AdmissionLimits, ChangeCountPathsAndTotalSize) {
  ForwardChanges many(8190);
  // The paths must differ, because a repeated path is refused whatever the count.
  for (std::size_t i = 0; i < many.size(); ++i) many[i].path = "prompts/" + std::to_string(i);
  EXPECT_TRUE(validate_forward_changes(many).has_value());
  // Brings the count to 8191, one more than is accepted.
  many.push_back(ForwardChange{"prompts/last", {}, std::nullopt});
  EXPECT_TRUE(forward_error(validate_forward_changes(many)));

  // Two changes to one path are refused, as is a path with a ".." component.
  EXPECT_TRUE(forward_error(validate_forward_changes({ForwardChange{"a", {}, {}}, ForwardChange{"a", {}, {}}})));
  EXPECT_TRUE(forward_error(validate_forward_changes({ForwardChange{"a/../b", {}, {}}})));

  // Two files of the largest size are accepted together and a single further byte is refused,
  // which puts the limit on the total at twice max_file_bytes.
  const std::string full(target_file_limits::max_file_bytes, 'x');
  ForwardChanges two = {ForwardChange{"a", {}, *make_desired_file(full, 0644)},
                        ForwardChange{"b", {}, *make_desired_file(full, 0644)}};
  EXPECT_TRUE(validate_forward_changes(two).has_value());
  two.push_back(ForwardChange{"c", {}, *make_desired_file("x", 0644)});
  EXPECT_TRUE(forward_error(validate_forward_changes(two)));
}

TEST_F(AdmissionTest, WritesTheRowAndItsChangesInOneTransaction) {
  dir.write("prompts/old.md", "old\n");
  // The first change writes a file and the second, with no content, removes one.
  const ForwardChanges changes = {change("prompts/new.md", "new\n", 0600), change("prompts/old.md", std::nullopt)};
  ASSERT_TRUE(admit_now(request(), changes).has_value());
  // typeof makes an empty column visible. Joining a NULL value with || would turn the whole row
  // into NULL.
  EXPECT_EQ(rows("SELECT id||'|'||phase||'|'||active||'|'||typeof(stage)||'|'||typeof(outcome) FROM operations"),
            std::vector<std::string>{"op-1|prepared|1|null|null"});
  // The sequence follows the order of the list, and the removal is stored with a null payload.
  EXPECT_EQ(rows("SELECT sequence||'|'||typeof(payload) FROM changes ORDER BY sequence"),
            (std::vector<std::string>{"0|blob", "1|null"}));
  EXPECT_EQ(rows("SELECT payload FROM changes WHERE sequence=0"), std::vector<std::string>{"new\n"});
  EXPECT_EQ(state(request()), ForwardOperationState::Kind::prepared);
  // A second operation is refused while the first is active, naming it and
  // what ends it (cancellation only while it cannot have changed a file),
  // and writes nothing.
  const std::string second = std::string(kForwardMessage) +
                             "; forward operation op-1 has not finished, and a target has one forward operation at a "
                             "time: applying its plan again finishes it";
  // This ending is expected only while the first operation can still be cancelled. The checks
  // below change one condition at a time and expect it to come or go.
  const std::string cancel = ", or its apply-operation with --cancel added cancels it, as it has made no change yet";
  EXPECT_TRUE(test::failed_with(admit_now(request("op-2"), {}), ErrorCode::recovery_required, second + cancel));
  // Applying and never staged: cancelled only while no transaction
  // directory made before the stage was recorded stands.
  exec("UPDATE operations SET phase='applying'");
  EXPECT_TRUE(test::failed_with(admit_now(request("op-2"), {}), ErrorCode::recovery_required, second + cancel));
  // A transaction directory alone is enough to withdraw the offer to cancel, although no stage is
  // recorded.
  dir.mkdir(control("transaction"));
  EXPECT_TRUE(test::failed_with(admit_now(request("op-2"), {}), ErrorCode::recovery_required, second));
  ASSERT_EQ(::rmdir(dir.at(control("transaction")).c_str()), 0);
  // With the directory gone again, a recorded stage withdraws the offer by itself.
  exec("UPDATE operations SET stage=x'5b312c325d'");
  EXPECT_TRUE(test::failed_with(admit_now(request("op-2"), {}), ErrorCode::recovery_required, second));
  EXPECT_EQ(rows("SELECT count(*) FROM operations").at(0), "1");
  // State is looked up for the request's own identifier, so the active op-1 does not show for
  // op-2.
  EXPECT_EQ(state(request("op-2")), ForwardOperationState::Kind::none);
}

// Each refusal leaves the store without an operation.
TEST_F(AdmissionTest, RefusesWhatStandsInTheWay) {
  dir.write("prompts/a.md", "a\n");
  // The change is built while the file still holds "a\n", which is what makes the later edit in
  // the last case a conflict.
  const ForwardChanges changes = {change("prompts/a.md", "b\n")};
  const auto journal = R"({"backup_ref":null,"operation":"install","operation_id":"op-9","phase":"prepared",)"
                       R"("plan_digest":"p","schema_version":1,"target_precondition_digest":"t"})";
  // Each function puts one obstacle in place, and the loop clears it before the next.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a published journal", [&] { dir.write(control("journal.json"), journal, 0600); }},
      {"a transaction directory", [&] { dir.mkdir(control("transaction")); }},
      {"a plain file named transaction", [&] { dir.write(control("transaction"), ""); }},
      {"an entry edited since it was read", [&] { dir.write("prompts/a.md", "edited\n"); }},
  };
  // The obstacle may be a file or a directory, so the cleanup tries both unlink and rmdir and
  // ignores the call that does not apply. A leftover would make the next case fail for the wrong
  // reason.
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    arrange();
    EXPECT_TRUE(forward_error(admit_now(request(), changes)));
    EXPECT_EQ(rows("SELECT count(*) FROM operations").at(0), "0");
    ::unlink(dir.at(control("journal.json")).c_str());
    ::unlink(dir.at(control("transaction")).c_str());
    ::rmdir(dir.at(control("transaction")).c_str());
    dir.write("prompts/a.md", "a\n");
  }
}

TEST_F(AdmissionTest, OnlyAPreparedAdmissionMigratesAVersionOneStore) {
  EXPECT_EQ(rows("PRAGMA user_version"), std::vector<std::string>{"1"});
  // An admission that starts in applying succeeds on a version 1 store and leaves its version
  // alone.
  ASSERT_TRUE(admit_now(request("op-a"), {}, "applying").has_value());
  EXPECT_EQ(rows("PRAGMA user_version"), std::vector<std::string>{"1"});
  // Ends op-a by hand. While it was active, op-p would be refused.
  exec("UPDATE operations SET phase='completed',active=NULL,outcome=x'7b7d'");
  ASSERT_TRUE(admit_now(request("op-p"), {}).has_value());
  EXPECT_EQ(rows("PRAGMA user_version"), std::vector<std::string>{"2"});
  // The migration to version 2 keeps the completed row of op-a.
  EXPECT_EQ(rows("SELECT id||':'||phase FROM operations ORDER BY id"),
            (std::vector<std::string>{"op-a:completed", "op-p:prepared"}));
}

TEST_F(AdmissionTest, StateOfARowByItsPhaseAndOutcome) {
  ASSERT_TRUE(admit_now(request(), {}, "applying").has_value());
  EXPECT_EQ(state(request()), ForwardOperationState::Kind::applying);
  // The phase and outcome are set directly, as no engine runs here to move the row on.
  exec("UPDATE operations SET phase='finishing',outcome=x'7b7d'");
  EXPECT_EQ(state(request()), ForwardOperationState::Kind::finishing);
  exec("UPDATE operations SET phase='completed',active=NULL");
  EXPECT_EQ(state(request()), ForwardOperationState::Kind::completed);
  // The outcome compares as a JSON value, member order aside.
  const json::Value cancelled = build_cancellation_outcome(request());
  // A cancelled operation has the phase completed too, so the outcome is what tells them apart.
  // Writing its members in reverse order shows that the comparison does not depend on the stored
  // text.
  json::Object reversed;
  for (auto m = cancelled.as_object().members.rbegin(); m != cancelled.as_object().members.rend(); ++m)
    reversed.push(m->key, m->value);
  // The JSON stands inside a quoted SQL string, so it must not contain an apostrophe. The cast
  // stores it as a blob, like the outcomes set above.
  exec("UPDATE operations SET outcome=CAST('" + json::to_compact(reversed) + "' AS BLOB)");
  EXPECT_EQ(state(request()), ForwardOperationState::Kind::cancelled);
  // A completed row without an outcome is not explained by any request.
  exec("UPDATE operations SET outcome=NULL");
  EXPECT_TRUE(forward_error(read_forward_operation_state(store(), request())));
}

}  // namespace
}  // namespace tolo::forward
