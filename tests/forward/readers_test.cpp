#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "forward/readers/completed_ledger.hpp"
#include "forward/readers/operation_row.hpp"
#include "forward/readers/recorded_changes.hpp"
#include "forward/records/context_records.hpp"
#include "forward/support/engine_fixture.hpp"
#include "support/result_assertions.hpp"

namespace tolo::forward {
namespace {

using test::EngineTarget;
using test::kForwardMessage;

using test::forward_error;

class Readers : public ::testing::Test, public EngineTarget {
 protected:
  void SetUp() override {
    dir.write("prompts/old.md", "old\n");
    admit(request(), {change("prompts/a.md", "a\n"), change("prompts/b.md", "bb\n"),
                      change("prompts/old.md", std::nullopt)});
  }
  Result<std::vector<ChangeRecord>> load() { return load_recorded_changes(store().database(), "op-1"); }
  Result<std::vector<RecordedChange>> metadata() { return load_recorded_metadata(store().database(), "op-1"); }
  // The metadata, then the images of every change that writes one.
  Result<std::vector<std::string>> images() {
    const std::vector<RecordedChange> changes = TOLO_TRY(metadata());
    std::vector<std::uint32_t> sequences;
    for (const RecordedChange& change : changes)
      if (change.after) sequences.push_back(change.sequence);
    RecordedImages reader = TOLO_TRY(RecordedImages::open(store().database(), "op-1", sequences));
    std::vector<std::string> contents;
    for (const RecordedChange& change : changes)
      if (change.after) contents.push_back(TOLO_TRY(reader.next(change)).content());
    return contents;
  }
};

TEST_F(Readers, TheRowMustBelongToTheRequest) {
  auto row = load_operation_row(store().database(), request());
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->phase, "prepared");
  EXPECT_FALSE((*row)->stage.has_value());
  EXPECT_FALSE(load_operation_row(store().database(), request("op-2"))->has_value());

  const std::vector<std::pair<const char*, std::function<void(ForwardRequest&)>>> others = {
      {"another plan digest", [](ForwardRequest& r) { r.plan_digest = "sha256:" + std::string(64, 'c'); }},
      {"another target digest", [](ForwardRequest& r) { r.expected_target_digest = "sha256:" + std::string(64, 'c'); }},
      {"a scope the admission lacks", [](ForwardRequest& r) { r.target_scope = "user_root"; }},
      {"another operation", [](ForwardRequest& r) { r.operation = "replace"; }},
  };
  for (const auto& [name, edit] : others) {
    ForwardRequest r = request();
    edit(r);
    EXPECT_TRUE(forward_error(load_operation_row(store().database(), r))) << name;
  }
  exec("UPDATE operations SET phase='completed',active=NULL");
  EXPECT_TRUE(forward_error(load_operation_row(store().database(), request())));
}

TEST_F(Readers, RecordedChangesComeBackInOrder) {
  auto records = load();
  ASSERT_TRUE(records.has_value()) << records.error().display();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[1].path, "prompts/b.md");
  EXPECT_EQ((*records)[1].image->content(), "bb\n");
  EXPECT_EQ((*records)[1].image->mode(), 0644u);
  EXPECT_FALSE((*records)[2].image.has_value());
  EXPECT_TRUE((*records)[2].before.file.has_value());
  EXPECT_TRUE(compare_recorded_changes(store(), "op-1").has_value());

  // Without the payloads: the same rows, the after-images as recorded.
  auto rows = metadata();
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 3u);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].sequence, i);
    EXPECT_EQ((*rows)[i].path, (*records)[i].path);
    EXPECT_TRUE(observations_equal((*rows)[i].before, (*records)[i].before));
  }
  // sha256 of the 3 bytes "bb\n", computed independently.
  EXPECT_EQ((*rows)[1].after, (AfterImage{"sha256:a81c31ac62620b9215a14ff00544cb07a55b765594f3ab3be77e70923ae27cf1", 3, 0644}));
  EXPECT_FALSE((*rows)[2].after.has_value());
  EXPECT_EQ(images(), (std::vector<std::string>{"a\n", "bb\n"}));
  // A row of another operation is no row of this one.
  exec("INSERT INTO changes SELECT 'op-0',sequence,metadata,payload FROM changes WHERE sequence=0");
  EXPECT_EQ(metadata()->size(), 3u);
  EXPECT_EQ(load()->size(), 3u);
  EXPECT_EQ(images(), (std::vector<std::string>{"a\n", "bb\n"}));

  EXPECT_TRUE(compare_recorded_before_states(store(), "op-1").has_value());
  dir.write("prompts/a.md", "meanwhile\n");
  EXPECT_TRUE(forward_error(compare_recorded_changes(store(), "op-1")));
  EXPECT_TRUE(forward_error(compare_recorded_before_states(store(), "op-1")));
}

TEST_F(Readers, RowsThatDisagreeWithTheirMetadataAreRefused) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a gap", "DELETE FROM changes WHERE sequence=1"},
      {"starting at 1", "DELETE FROM changes WHERE sequence=0"},
      {"a removal with a payload", "UPDATE changes SET payload=x'00' WHERE sequence=2"},
      {"a write without a payload", "UPDATE changes SET payload=NULL WHERE sequence=0"},
      {"a payload of other bytes", "UPDATE changes SET payload=CAST('b\n' AS BLOB) WHERE sequence=0"},
      {"metadata that does not parse", "UPDATE changes SET metadata=x'7b' WHERE sequence=0"},
  };
  for (const auto& [name, sql] : cases) {
    exec("SAVEPOINT s");
    exec(sql);
    EXPECT_TRUE(forward_error(load())) << name;
    // Read without the payloads, a row whose payload has other bytes of the
    // recorded length is refused only when its image is read.
    if (std::string_view(name) == "a payload of other bytes")
      EXPECT_TRUE(metadata().has_value()) << name;
    else
      EXPECT_TRUE(forward_error(metadata())) << name;
    EXPECT_TRUE(forward_error(images())) << name;
    exec("ROLLBACK TO s");
    exec("RELEASE s");
  }
  EXPECT_TRUE(load().has_value());
  EXPECT_TRUE(images().has_value());
}

// The ledger the operation that wrote the provider state left, found by the
// state's operation identifier and plan digest.
TEST_F(Readers, TheLedgerACompletedOperationKept) {
  const std::string plan = "sha256:" + std::string(64, 'c');
  exec("INSERT INTO operations VALUES ('op-9','" + plan +
       "',x'00',CAST('{\"written_fields\":{\"settings.json\":[\"model\"]}}' AS BLOB),NULL,'completed',NULL,"
       "x'7b7d')");
  const auto state = [&](std::string id, std::string digest) {
    ProviderState written;
    written.operation_id = std::move(id);
    written.provider_plan_digest = std::move(digest);
    return LoadedProviderState::current(std::move(written));
  };
  const OwnedKeys kept = {{"settings.json", {"model"}}};
  auto loaded = load_completed_ledger(store().database(), state("op-9", plan));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(*loaded, kept);

  const std::vector<std::pair<const char*, LoadedProviderState>> unknown = {
      {"no state file", LoadedProviderState::absent_file()},
      {"another plan under the identifier", state("op-9", "sha256:" + std::string(64, 'a'))},
      {"an operation not completed", state("op-1", "sha256:" + std::string(64, 'a'))},
  };
  for (const auto& [name, other] : unknown) {
    auto none = load_completed_ledger(store().database(), other);
    ASSERT_TRUE(none.has_value()) << name;
    EXPECT_FALSE(none->has_value()) << name;
  }
  // The hosts the row names as made go with its ledger.
  exec("UPDATE operations SET context=CAST('{\"written_fields\":{\"settings.json\":[\"model\"]},"
       "\"created_hosts\":{\"settings.json\":\"sha256:" + std::string(64, 'd') + "\"}}' AS BLOB) WHERE id='op-9'");
  auto record = load_completed_record(store().database(), state("op-9", plan));
  ASSERT_TRUE(record.has_value()) << record.error().display();
  EXPECT_EQ(record->written_fields, kept);
  EXPECT_EQ(record->created_hosts, (CreatedHosts{{"settings.json", "sha256:" + std::string(64, 'd')}}));
  // A row completed by a build that kept nothing tells nothing; a kept
  // ledger that is not one is refused.
  exec("UPDATE operations SET context=x'7b7d' WHERE id='op-9'");
  EXPECT_FALSE(load_completed_ledger(store().database(), state("op-9", plan))->has_value());
  exec("UPDATE operations SET context=CAST('{\"written_fields\":[]}' AS BLOB) WHERE id='op-9'");
  EXPECT_TRUE(forward_error(load_completed_ledger(store().database(), state("op-9", plan))));

  // Planning reads the same through the store opened only to read.
  exec("UPDATE operations SET context=CAST('{\"written_fields\":{\"settings.json\":[\"model\"]}}' AS BLOB) "
       "WHERE id='op-9'");
  close_store();
  const ResolvedTarget target = *resolve_target_directory(dir.path(), test::kControl);
  auto read = read_completed_ledger(target, state("op-9", plan));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, kept);
}

// Which operation completed last is told only by every row that wrote a
// state file keeping a place of its own: a remove placed last that left the
// ledger standing proves nothing of the provider's lost.
TEST_F(Readers, AStateLostAfterARemoveThatCompletedLastLosesNothing) {
  struct Row {
    const char* id;
    const char* operation;  // "cancelled" for a cancellation
    const char* context;
  };
  const auto rows_give = [&](std::vector<Row> rows, const OwnedKeys& ledger) -> Result<std::optional<std::string>> {
    exec("DELETE FROM operations WHERE phase='completed'");
    for (const Row& row : rows) {
      const std::string outcome = std::string_view(row.operation) == "cancelled"
                                      ? R"({"state":"cancelled","operation":"install"})"
                                      : std::string(R"({"state":"verified","operation":")") + row.operation + "\"}";
      exec(std::string("INSERT INTO operations VALUES ('") + row.id + "','sha256:" + std::string(64, 'c') +
           "',x'00',CAST('" + row.context + "' AS BLOB),NULL,'completed',NULL,CAST('" + outcome + "' AS BLOB))");
    }
    const std::optional<LostStateWriter> writer = TOLO_TRY(find_lost_state_writer(store().database(), ledger));
    return writer ? std::optional<std::string>(writer->operation_id) : std::nullopt;
  };
  const char* none = R"({"written_fields":{}})";
  const OwnedKeys keys = {{"settings.json", {"model"}}};
  const std::vector<std::tuple<const char*, std::vector<Row>, OwnedKeys, std::optional<std::string>>> cases = {
      {"the remove last", {{"op-b", "install", R"({"written_fields":{},"sequence":1})"},
                           {"op-a", "remove", R"({"written_fields":{},"sequence":2})"},
                           {"op-c", "cancelled", "{}"}}, {}, std::nullopt},
      {"the install last", {{"op-b", "install", R"({"written_fields":{},"sequence":3})"},
                            {"op-a", "remove", R"({"written_fields":{},"sequence":2})"}}, {}, "op-b"},
      {"a row without its place", {{"op-b", "install", none},
                                   {"op-a", "remove", R"({"written_fields":{},"sequence":2})"}}, {}, "op-b"},
      {"rows of earlier builds, their identifiers counting up",
       {{"op-7", "install", none}, {"op-8", "remove", none}}, {}, "op-7"},
      {"two rows in one place", {{"op-b", "install", R"({"written_fields":{},"sequence":2})"},
                                 {"op-a", "remove", R"({"written_fields":{},"sequence":2})"}}, {}, "op-b"},
      {"a record the remove did not leave",
       {{"op-b", "install", R"({"written_fields":{"settings.json":["model"]},"sequence":1})"},
        {"op-a", "remove", R"({"written_fields":{},"sequence":2})"}}, keys, "op-b"},
  };
  for (const auto& [name, rows, ledger, expected] : cases) {
    auto found = rows_give(rows, ledger);
    ASSERT_TRUE(found.has_value()) << name << ": " << found.error().display();
    EXPECT_EQ(*found, expected) << name;
  }
  // A place that is not an unsigned integer is no record: refused.
  EXPECT_TRUE(forward_error(rows_give({{"op-a", "remove", R"({"written_fields":{},"sequence":-1})"}}, {})));
  EXPECT_TRUE(forward_error(rows_give({{"op-a", "remove", R"({"written_fields":{},"sequence":null})"}}, {})));
}

TEST_F(Readers, AtMost8192ChangesLoad) {
  exec("DELETE FROM changes");
  const auto fill = [&](int count) {
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<" + std::to_string(count) +
         ") INSERT INTO changes SELECT 'op-1',i,CAST('{\"path\":\"p/'||i||'\",\"before\":{\"parents\":{}}}' AS "
         "BLOB),NULL FROM n");
  };
  fill(8192);
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->size(), 8192u);
  EXPECT_EQ(loaded->back().path, "p/8191");
  EXPECT_EQ(metadata()->size(), 8192u);
  exec("DELETE FROM changes");
  fill(8193);
  EXPECT_TRUE(forward_error(load()));
  EXPECT_TRUE(forward_error(metadata()));
}

}  // namespace
}  // namespace tolo::forward
