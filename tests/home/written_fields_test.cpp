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
constexpr std::string_view kKept = ".tolo-setup-system/written-fields-kept.json";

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
      EXPECT_TRUE(refused_with(read, ReasonCode::provider_unavailable,
                               "cannot read " + h.at(kRecord) + ": not a regular file"));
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

  EXPECT_FALSE(t.exists(kKept));

  // What an entry keeps beyond its keys stands beside the record, which
  // still holds the keys alone, and names the record's bytes by their
  // digest; both read back whole.
  OwnedFields owned{"model"};
  owned.earlier_values = {{"model", "{\n  \"x\": 1.50\n}"}};
  owned.existed_before = true;
  ASSERT_TRUE(record_written_fields(d, t.path(), "themes/a.json", owned));
  EXPECT_EQ(t.read(kRecord), "{\"extensions/é.json\":[],\"settings.json\":[\"model\",\"theme\"],"
                             "\"themes/a.json\":[\"model\"]}");
  EXPECT_EQ(t.read(kKept),
            R"({"record":"sha256:c280ea47a2122a9a732647a4a93e33449724e057399a530f5ebb4a6e4ff13d09",)"
            R"("kept":{"themes/a.json":{"earlier_values":{"model":"{\n  \"x\": 1.50\n}"},"existed_before":true}}})");
  EXPECT_EQ(t.mode(kKept), t.mode(kRecord));
  auto read = read_written_fields(d, t.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("themes/a.json"), owned);
  EXPECT_EQ(read->at("settings.json"), OwnedFields({"model", "theme"}));
  // The kept values go with the last entry that keeps any.
  ASSERT_TRUE(forget_written_fields(d, t.path(), "themes/a.json"));
  EXPECT_FALSE(t.exists(kKept));
  ASSERT_TRUE(forget_written_fields(d, t.path(), "settings.json"));
  EXPECT_EQ(t.read(kRecord), "{\"extensions/é.json\":[]}");
  ASSERT_TRUE(forget_written_fields(d, t.path(), "not-recorded.json"));
  EXPECT_EQ(t.read(kRecord), "{\"extensions/é.json\":[]}");
  // The last member forgotten deletes the record rather than leaving "{}".
  ASSERT_TRUE(forget_written_fields(d, t.path(), "extensions/é.json"));
  EXPECT_FALSE(t.exists(kRecord));
  EXPECT_TRUE(t.exists(".tolo-setup-system"));
}

// The kept values count only beside the record they were written with; an
// entry one earlier build wrote as an object reads whole, and is written
// back in the two files.
TEST(WrittenFieldsRecord, KeptValuesGoOnlyWithTheirRecord) {
  const HarnessDescriptor& d = product_descriptor();
  const std::string record = R"({"settings.json":["model"],"themes/a.json":["x"]})";
  const std::string kept =
      R"({"record":"sha256:b18700d97df3a22c7b01164da4b9c44723ddae4ca058b7703231331e48e8bf09",)"
      R"("kept":{"settings.json":{"earlier_values":{"model":"\"old\""},"existed_before":true}}})";
  OwnedFields users{"model"};
  users.earlier_values = {{"model", "\"old\""}};
  users.existed_before = true;
  const WrittenFields whole{{"settings.json", users}, {"themes/a.json", {"x"}}};
  const WrittenFields keys_alone{{"settings.json", {"model"}}, {"themes/a.json", {"x"}}};
  struct Case {
    std::string name;
    std::string record;
    std::optional<std::string> kept;
    WrittenFields expected;
  };
  const std::vector<Case> cases = {
      {"with its record", record, kept, whole},
      {"no kept values", record, std::nullopt, keys_alone},
      {"record rewritten", R"({"settings.json":["model"],"themes/a.json":["x","y"]})", kept,
       {{"settings.json", {"model"}}, {"themes/a.json", {"x", "y"}}}},
      {"same record, other bytes", R"({"settings.json": ["model"], "themes/a.json": ["x"]})", kept, keys_alone},
      {"kept values damaged", record, R"({"record":"sha256:b1)", keys_alone},
      {"kept entry of the wrong shape", record,
       R"({"record":"sha256:b18700d97df3a22c7b01164da4b9c44723ddae4ca058b7703231331e48e8bf09",)"
       R"("kept":{"settings.json":{"existed_before":"yes"}}})",
       keys_alone},
      {"written by the earlier build",
       R"({"settings.json":{"keys":["model"],"earlier_values":{"model":"\"old\""},"existed_before":true},)"
       R"("themes/a.json":["x"]})",
       std::nullopt, whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch t;
    t.write(kRecord, c.record);
    if (c.kept) t.write(kKept, *c.kept);
    auto read = read_written_fields(d, t.path());
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, c.expected);
    // Whatever was read is written back in the two files.
    ASSERT_TRUE(store_written_fields(d, t.path(), *read));
    EXPECT_EQ(t.read(kRecord), c.name == "record rewritten" ? c.record : record);
    EXPECT_EQ(t.exists(kKept), c.expected == whole);
    if (c.expected == whole) {
      EXPECT_EQ(t.read(kKept), kept);
    }
  }

  // A link in the kept values' place is refused like one at the record.
  Scratch t;
  Scratch elsewhere;
  elsewhere.write("kept.json", kept);
  t.write(kRecord, record);
  t.symlink(elsewhere.at("kept.json"), kKept);
  EXPECT_TRUE(refused_with(read_written_fields(d, t.path()), ReasonCode::digest_mismatch,
                           t.at(kKept) + " is a symbolic link, and the provider's own storage is never reached through one"));
}

// An entry nothing proves is the keys the record can say of it (none), and
// the mark beside it; the kept entries still tell what they keep once the
// record they went with is lost.
TEST(WrittenFieldsRecord, AnUnprovenEntryAndKeptEntriesWithoutTheirRecord) {
  const HarnessDescriptor& d = product_descriptor();
  Scratch t;
  OwnedFields users{"model"};
  users.existed_before = true;
  const WrittenFields record{{"settings.json", unproven_fields()}, {"themes/a.json", users}};
  ASSERT_TRUE(store_written_fields(d, t.path(), record));
  EXPECT_EQ(t.read(kRecord), R"({"settings.json":[],"themes/a.json":["model"]})");
  EXPECT_EQ(t.read(kKept), R"({"record":"sha256:0105cb2b931c4f2bd4b5eb241373b7ff6a0a1fb123951cd8ff3c1dbdfc7a6943",)"
                           R"("kept":{"settings.json":{"existed_before":true,"unproven":true},)"
                           R"("themes/a.json":{"existed_before":true}}})");
  auto read = read_written_fields(d, t.path());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, record);
  EXPECT_EQ(unproven_paths(*read), (std::set<std::string, std::less<>>{"settings.json"}));

  t.write(kRecord, "garbage");
  auto standing = read_standing_kept_fields(d, t.path());
  ASSERT_TRUE(standing && *standing);
  EXPECT_EQ((*standing)->record_digest, written_fields_digest(record));
  OwnedFields was_users;
  was_users.existed_before = true;
  EXPECT_EQ((*standing)->entries, (WrittenFields{{"settings.json", unproven_fields()}, {"themes/a.json", was_users}}));
}

// A record or kept values file the disk fails to give back is not read as
// absent: forgetting would be answered as done with the path still recorded,
// and the next write of the record would drop the user's kept values.
TEST(WrittenFieldsRecord, UnreadableFilesAreFailures) {
  const HarnessDescriptor& d = product_descriptor();
  const std::string record = R"({"settings.json":["model"],"themes/a.json":["x"]})";
  for (const std::string_view unreadable : {kRecord, kKept}) {
    SCOPED_TRACE(unreadable);
    Scratch t;
    if (unreadable == kKept) t.write(kRecord, record);
    t.mkdir(unreadable);  // reading it fails, as a disk's read error does
    const std::string message = "cannot read " + t.at(unreadable) + ": Is a directory";
    EXPECT_TRUE(refused_with(read_written_fields(d, t.path()), ReasonCode::provider_unavailable, message));
    EXPECT_TRUE(refused_with(forget_written_fields(d, t.path(), "settings.json"), ReasonCode::provider_unavailable,
                             message));
    if (unreadable == kKept) {
      EXPECT_EQ(t.read(kRecord), record);
    }
  }
}

}  // namespace
}  // namespace tolo
