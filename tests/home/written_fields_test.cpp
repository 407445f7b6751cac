#include <gtest/gtest.h>

#include "model/harness_descriptor.hpp"
#include "home/written_fields/written_fields.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::refused_with;
using test::Scratch;

constexpr std::string_view kRecord = ".tolo-setup-system/written-fields.json";

TEST(WrittenFieldsRecord, ReadsAndRefusals) {
  const HarnessDescriptor& d = product_descriptor();
  struct Case {
    std::string name;
    std::string content;
    ReasonCode reason = ReasonCode::provider_unavailable;
    std::string message;  // "{}" stands for the record's path; empty: the read succeeds
    WrittenFields expected{};
  };
  OwnedFields kept{"model"};
  kept.earlier_values = {{"model", "\"old\""}};
  kept.existed_before = true;
  OwnedFields users_file;
  users_file.existed_before = true;
  const std::vector<Case> cases = {
      {"compact", R"({"settings.json":["model","theme"]})", {}, "", {{"settings.json", {"model", "theme"}}}},
      {"owned whole", R"( {"extensions/x/package.json": []} )", {}, "", {{"extensions/x/package.json", {}}}},
      {"later duplicate wins", R"({"settings.json":["a"],"settings.json":["b"]})", {}, "", {{"settings.json", {"b"}}}},
      {"entry keeping the user's values",
       R"({"settings.json":{"keys":["model"],"earlier_values":{"model":"\"old\""},"existed_before":true}})", {}, "",
       {{"settings.json", kept}}},
      {"a file of the user's, nothing owned", R"({"settings.json":{"keys":[],"existed_before":true,"later":1}})", {},
       "", {{"settings.json", users_file}}},
      {"string instead of array", R"({"settings.json":"model"})", ReasonCode::provider_unavailable, "cannot parse {}"},
      {"entry without keys", R"({"settings.json":{"existed_before":true}})", ReasonCode::provider_unavailable,
       "cannot parse {}"},
      {"earlier value not a string", R"({"settings.json":{"keys":["a"],"earlier_values":{"a":1}}})",
       ReasonCode::provider_unavailable, "cannot parse {}"},
      // Put back into the user's file as it stands: only JSON may stand there.
      {"earlier value not JSON", R"({"settings.json":{"keys":["a"],"earlier_values":{"a":"1,\"b\":2"}}})",
       ReasonCode::provider_unavailable, "cannot parse {}"},
      {"number in array", R"({"settings.json":["a",1]})", ReasonCode::provider_unavailable, "cannot parse {}"},
      {"top-level array", R"([])", ReasonCode::provider_unavailable, "cannot parse {}"},
      {"trailing text", R"({} x)", ReasonCode::provider_unavailable, "cannot parse {}"},
      {"empty file", "", ReasonCode::provider_unavailable, "cannot parse {}"},
      {"path leaves the target", R"({"../settings.json":["a"]})", ReasonCode::digest_mismatch,
       "invalid relative path in a durable record: \"../settings.json\""},
      {"private file", R"({"auth.json":["token"]})", ReasonCode::digest_mismatch,
       "invalid relative path in a durable record: \"auth.json\""},
      {"own control directory", R"({".tolo-setup-system/x.json":[]})", ReasonCode::digest_mismatch,
       "invalid relative path in a durable record: \".tolo-setup-system/x.json\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch t;
    t.write(kRecord, c.content);
    auto read = read_written_fields(d, t.path());
    if (c.message.empty()) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, c.expected);
    } else {
      std::string message = c.message;
      if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, t.at(kRecord));
      EXPECT_TRUE(refused_with(read, c.reason, message));
    }
  }
}

TEST(WrittenFieldsRecord, MissingIsEmptyAndHostileFilesAreNotRead) {
  const HarnessDescriptor& d = product_descriptor();
  Scratch t;
  auto missing = read_written_fields(d, t.path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // A link at the record or a linked control directory is refused and
  // named, a FIFO (which must not hang the read) is unreadable.
  Scratch elsewhere;
  elsewhere.write("record.json", R"({"settings.json":["a"]})");
  const std::string linked = " is a symbolic link, and the provider's own storage is never reached through one";
  for (int variant = 0; variant < 3; ++variant) {
    Scratch h;
    if (variant == 0) h.symlink(elsewhere.at("record.json"), kRecord);
    if (variant == 1) h.symlink(elsewhere.path(), ".tolo-setup-system");
    if (variant == 2) h.fifo(kRecord);
    const auto read = read_written_fields(d, h.path());
    if (variant == 0) {
      EXPECT_TRUE(refused_with(read, ReasonCode::digest_mismatch, h.at(kRecord) + linked));
    } else if (variant == 1) {
      EXPECT_TRUE(refused_with(read, ReasonCode::digest_mismatch, h.at(".tolo-setup-system") + linked));
    } else {
      EXPECT_TRUE(refused_with(read, ReasonCode::provider_unavailable, "cannot read " + h.at(kRecord)));
    }
  }
}

TEST(WrittenFieldsRecord, RecordingAndForgetting) {
  const HarnessDescriptor& d = product_descriptor();
  Scratch t;
  ASSERT_TRUE(record_written_fields(d, t.path(), "settings.json", {"model", "theme"}));
  ASSERT_TRUE(record_written_fields(d, t.path(), "extensions/é.json", {}));
  EXPECT_EQ(t.read(kRecord), "{\"extensions/é.json\":[],\"settings.json\":[\"model\",\"theme\"]}");
  EXPECT_EQ(t.mode(".tolo-setup-system"), 0700);

  // An entry that keeps more than its keys is an object; it reads back whole.
  OwnedFields owned{"model"};
  owned.earlier_values = {{"model", "{\n  \"x\": 1.50\n}"}};
  owned.existed_before = true;
  ASSERT_TRUE(record_written_fields(d, t.path(), "themes/a.json", owned));
  EXPECT_EQ(t.read(kRecord), "{\"extensions/é.json\":[],\"settings.json\":[\"model\",\"theme\"],"
                             "\"themes/a.json\":{\"keys\":[\"model\"],\"earlier_values\":{\"model\":"
                             "\"{\\n  \\\"x\\\": 1.50\\n}\"},\"existed_before\":true}}");
  auto read = read_written_fields(d, t.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("themes/a.json"), owned);
  ASSERT_TRUE(forget_written_fields(d, t.path(), "themes/a.json"));

  ASSERT_TRUE(forget_written_fields(d, t.path(), "settings.json"));
  EXPECT_EQ(t.read(kRecord), "{\"extensions/é.json\":[]}");
  ASSERT_TRUE(forget_written_fields(d, t.path(), "not-recorded.json"));
  EXPECT_EQ(t.read(kRecord), "{\"extensions/é.json\":[]}");
  // The last member forgotten deletes the record rather than leaving "{}".
  ASSERT_TRUE(forget_written_fields(d, t.path(), "extensions/é.json"));
  EXPECT_FALSE(t.exists(kRecord));
  EXPECT_TRUE(t.exists(".tolo-setup-system"));
}

}  // namespace
}  // namespace tolo
