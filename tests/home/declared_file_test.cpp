#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "home/provider_state/recorded_paths.hpp"
#include "model/harness_descriptor.hpp"
#include "home/written_fields/declared_file.hpp"
#include "home/written_fields/declared_files.hpp"
#include "home/written_fields/path_removal.hpp"
#include "home/written_fields/target_files.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "storage/atomic/durable_batch.hpp"
#include "storage/atomic/placed_files.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/fs/target.hpp"
#include "storage/tree/tree_digest.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"
#include "home/support/target_fixture.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::managed_state;
using test::refused_with;
using test::recorded_in;
using test::Scratch;
using test::write_state_file;

constexpr std::string_view kDeclaredRecord = ".tolo-setup-system/written-fields.json";
constexpr std::string_view kDeclaredKept = ".tolo-setup-system/written-fields-kept.json";
constexpr std::string_view kRegion = ":::begin-qarn\nconsumer\n:::end-qarn\n";
const HarnessDescriptor& dd = product_descriptor();

// What the record keeps beside its keys, as compact JSON; "" when nothing.
// (Which record it was made for is checked with the record's own tests.)
std::string kept_entries(const Scratch& t) {
  if (!t.exists(kDeclaredKept)) return "";
  auto document = json::read(t.read(kDeclaredKept));
  if (!document || !document->find("kept")) return "unreadable";
  return json::to_compact(*document->find("kept"));
}

TEST(WriteDeclaredFile, MergesJsonMembersAndRecordsTheDeclaredKeys) {
  Scratch t;
  // The user's file keeps its layout; the record keeps the value the
  // provider wrote over and that the file was the user's.
  t.write("settings.json", R"({"model": "old", "user": 1})");
  ASSERT_TRUE(write_declared_file(dd, t.path(), "settings.json", R"({"model": "new"})", true));
  EXPECT_EQ(t.read("settings.json"), R"({"model": "new", "user": 1})");
  EXPECT_EQ(t.read(kDeclaredRecord), R"({"settings.json":["model"]})");
  const std::string settings_kept = R"("settings.json":{"earlier_values":{"model":"\"old\""},"existed_before":true})";
  EXPECT_EQ(kept_entries(t), "{" + settings_kept + "}");

  // A new path gets the declared bytes as they are, and its keys recorded.
  ASSERT_TRUE(write_declared_file(dd, t.path(), "themes/dark.json", "{ \"a\": 1,\n \"b\": [2] }\n", true));
  EXPECT_EQ(t.read("themes/dark.json"), "{ \"a\": 1,\n \"b\": [2] }\n");
  EXPECT_EQ(t.read(kDeclaredRecord), R"({"settings.json":["model"],"themes/dark.json":["a","b"]})");
  EXPECT_EQ(kept_entries(t), "{" + settings_kept + "}");

  // Over a JSON array the declared content is written; over a file that is
  // not JSON at all the write is refused and nothing changes.
  t.write("themes/list.json", "[1]");
  ASSERT_TRUE(write_declared_file(dd, t.path(), "themes/list.json", R"({"x":1})", true));
  EXPECT_EQ(t.read("themes/list.json"), R"({"x":1})");
  t.write("themes/broken.JSON", "{not json");
  EXPECT_TRUE(refused_with(write_declared_file(dd, t.path(), "themes/broken.JSON", R"({"x":1})", true),
                           ReasonCode::provider_unavailable,
                           t.at("themes/broken.JSON") +
                               " does not parse as JSON; refused rather than overwriting it whole; it stops parsing: "
                               "key must be a string at line 1 column 2, so its members cannot be merged until the "
                               "file is mended"));
  EXPECT_EQ(t.read("themes/broken.JSON"), "{not json");

  // Without field ownership a file is written whole and nothing is recorded.
  ASSERT_TRUE(write_declared_file(dd, t.path(), "settings.json", R"({"only":true})", false));
  EXPECT_EQ(t.read("settings.json"), R"({"only":true})");
  const std::string record = R"({"settings.json":["model"],"themes/dark.json":["a","b"],"themes/list.json":["x"]})";
  EXPECT_EQ(t.read(kDeclaredRecord), record);
  EXPECT_EQ(kept_entries(t), "{" + settings_kept + R"(,"themes/list.json":{"existed_before":true}})");

  // Only the members of a JSON file by its name are recorded: another file
  // whose content is a JSON object is written whole, and an entry an earlier
  // build made for it goes.
  ASSERT_TRUE(write_declared_file(dd, t.path(), "prompts/x.md", R"({"a":1})", true));
  EXPECT_EQ(t.read("prompts/x.md"), R"({"a":1})");
  EXPECT_EQ(t.read(kDeclaredRecord), record);
  t.write(kDeclaredRecord, R"({"prompts/y.md":["a"],"settings.json":["model"]})");
  ASSERT_TRUE(write_declared_file(dd, t.path(), "prompts/y.md", R"({"a":2})", true));
  EXPECT_EQ(t.read(kDeclaredRecord), R"({"settings.json":["model"]})");
  EXPECT_EQ(kept_entries(t), "");
}

// A merge that would make the file too large to read again is refused before
// anything is written: it could never be withdrawn. One at the bound, which
// the withdrawal reads with, is written.
TEST(WriteDeclaredFile, AMergeStaysWithinTheBoundOfReadingItAgain) {
  Scratch t;
  // The merge puts ,"model":"new" after the user's last value.
  const std::string declared = R"({"model":"new"})";
  const auto users = [](std::size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; };
  const std::string at_bound = users(kTargetFileMaxBytes - 14);
  t.write("settings.json", at_bound);
  ASSERT_TRUE(write_declared_file(dd, t.path(), "settings.json", declared, true));
  EXPECT_EQ(t.read("settings.json").size(), kTargetFileMaxBytes);

  const std::string past = users(kTargetFileMaxBytes - 13);
  t.write("themes/past.json", past);
  EXPECT_TRUE(refused_with(write_declared_file(dd, t.path(), "themes/past.json", declared, true), ReasonCode::stale,
                           t.at("themes/past.json") +
                               " would be 33554433 bytes after merging the declared members, more than the 33554432 "
                               "bytes, and a file beyond that limit could not be read again to take them back"));
  EXPECT_EQ(t.read("themes/past.json"), past);
  EXPECT_EQ(t.read(kDeclaredRecord), R"({"settings.json":["model"]})");
}

TEST(WriteDeclaredFile, InstructionFileKeepsTheConsumerRegion) {
  Scratch t;
  t.write("AGENTS.md", "old setup text\n" + std::string(kRegion));
  ASSERT_TRUE(write_declared_file(dd, t.path(), "AGENTS.md", "new setup text\n", true));
  EXPECT_EQ(t.read("AGENTS.md"), "new setup text\n" + std::string(kRegion));

  EXPECT_TRUE(refused_with(write_declared_file(dd, t.path(), "AGENTS.md", ":::begin-qarn :::begin-qarn :::end-qarn", true),
                           ReasonCode::provider_unavailable,
                           "instruction surface " + t.at("AGENTS.md") + " has ambiguous markers"));
  EXPECT_TRUE(refused_with(write_declared_file(dd, t.path(), "AGENTS.md", "ok\xff", true),
                           ReasonCode::provider_unavailable,
                           "instruction surface " + t.at("AGENTS.md") + " is not UTF-8: invalid UTF-8 sequence at byte 2"));
  EXPECT_EQ(t.read("AGENTS.md"), "new setup text\n" + std::string(kRegion));
}

TEST(WriteDeclaredFile, NeverReadsOrWritesThroughALinkOrOutsideTheTarget) {
  Scratch t;
  Scratch outside;
  outside.write("settings.json", R"({"secret":1})");
  outside.write("AGENTS.md", "theirs");

  t.symlink(outside.at("settings.json"), "settings.json");
  EXPECT_TRUE(refused_with(write_declared_file(dd, t.path(), "settings.json", R"({"a":1})", true),
                           ReasonCode::provider_unavailable,
                           "cannot read " + t.at("settings.json") + ": Too many levels of symbolic links"));
  t.symlink(outside.at("AGENTS.md"), "AGENTS.md");
  EXPECT_TRUE(refused_with(write_declared_file(dd, t.path(), "AGENTS.md", "mine", true), ReasonCode::digest_mismatch,
                           t.at("AGENTS.md") + " is a symbolic link and is not written through"));
  t.symlink(outside.path(), "skills");
  EXPECT_TRUE(refused_with(write_declared_file(dd, t.path(), "skills/a/SKILL.md", "x", true),
                           ReasonCode::digest_mismatch, t.at("skills") + " is a symbolic link and is not written through"));
  EXPECT_TRUE(refused_with(write_declared_file(dd, t.path(), "../escape.md", "x", true),
                           ReasonCode::provider_unavailable, t.at("../escape.md") + " is not inside " + t.path()));
  EXPECT_TRUE(refused_with(withdraw_written_path(dd, t.path(), "prompts/../../escape.md", true),
                           ReasonCode::provider_unavailable,
                           t.at("prompts/../../escape.md") + " is not inside " + t.path()));

  EXPECT_EQ(outside.read("settings.json"), R"({"secret":1})");
  EXPECT_EQ(outside.read("AGENTS.md"), "theirs");
  EXPECT_FALSE(outside.exists("a"));
}

TEST(WithdrawWrittenPath, TakesBackOnlyWhatTheProviderWrote) {
  Scratch t;
  t.write("settings.json", R"({"first":1,"second":2,"third":3})");
  t.write("themes/solo.json", R"({"mine":1})");
  t.write("themes/whole.json", R"({"mine":1,"user":2})");
  t.write("themes/broken.json", "{oops");
  t.write(kDeclaredRecord, R"({"settings.json":["first"],"themes/broken.json":["a"],"themes/solo.json":["mine"],)"
                   R"("themes/whole.json":[]})");

  // The other members keep their order and their bytes.
  ASSERT_TRUE(withdraw_written_path(dd, t.path(), "settings.json", true));
  EXPECT_EQ(t.read("settings.json"), R"({"second":2,"third":3})");
  ASSERT_TRUE(withdraw_written_path(dd, t.path(), "themes/solo.json", true));
  EXPECT_FALSE(t.exists("themes/solo.json"));
  // An empty declared object owns no member: what the user added stays.
  ASSERT_TRUE(withdraw_written_path(dd, t.path(), "themes/whole.json", true));
  EXPECT_EQ(t.read("themes/whole.json"), R"({"mine":1,"user":2})");
  EXPECT_TRUE(refused_with(withdraw_written_path(dd, t.path(), "themes/broken.json", true),
                           ReasonCode::provider_unavailable,
                           t.at("themes/broken.json") +
                               " does not parse as a JSON object; refused rather than removing it whole; it stops "
                               "parsing: key must be a string at line 1 column 2, so the members it owns there "
                               "cannot be withdrawn until the file is mended"));
  EXPECT_EQ(t.read("themes/broken.json"), "{oops");
  EXPECT_EQ(t.read(kDeclaredRecord), R"({"themes/broken.json":["a"]})");

  // The instruction file keeps the consumer's front matter and region.
  t.write("AGENTS.md", "---\ntitle: x\n---\n\n" + std::string(kRegion) + "setup text\n");
  ASSERT_TRUE(withdraw_written_path(dd, t.path(), "AGENTS.md", true));
  EXPECT_EQ(t.read("AGENTS.md"), "---\ntitle: x\n---\n\n" + std::string(kRegion));
  t.write("AGENTS.md", "setup text only\n");
  ASSERT_TRUE(withdraw_written_path(dd, t.path(), "AGENTS.md", true));
  EXPECT_FALSE(t.exists("AGENTS.md"));

  // Anything else goes whole; a missing path is no failure.
  t.write("skills/a/SKILL.md", "x");
  ASSERT_TRUE(withdraw_written_path(dd, t.path(), "skills/a", true));
  EXPECT_FALSE(t.exists("skills/a"));
  EXPECT_TRUE(withdraw_written_path(dd, t.path(), "prompts/missing.md", true));
}

TEST(WithdrawWrittenPath, GivesTheUsersFileBack) {
  Scratch t;
  const std::string users = "{\n  \"model\": \"mine\",\n  \"theme\": \"dark\"\n}\n";
  t.write("settings.json", users);
  ASSERT_TRUE(write_declared_file(dd, t.path(), "settings.json", R"({"model":"a"})", true));
  // Declared again with more: the value kept is still the user's, not the
  // provider's own from the first write.
  ASSERT_TRUE(write_declared_file(dd, t.path(), "settings.json", R"({"model":"b","x":[1]})", true));
  EXPECT_EQ(t.read("settings.json"), "{\n  \"model\": \"b\",\n  \"theme\": \"dark\",\n  \"x\": [1]\n}\n");
  // The user drops the provider's member; withdrawing puts the user's back.
  t.write("settings.json", "{\n  \"theme\": \"dark\",\n  \"x\": [1]\n}\n");
  ASSERT_TRUE(withdraw_written_path(dd, t.path(), "settings.json", true));
  EXPECT_EQ(t.read("settings.json"), "{\n  \"theme\": \"dark\",\n  \"model\": \"mine\"\n}\n");
  EXPECT_FALSE(t.exists(kDeclaredRecord));

  // The user's file keeps its mode through the write and the withdrawal;
  // one the provider created gets the declared mode.
  struct ModeCase {
    const char* path;
    std::optional<mode_t> users;  // none: no file before
    mode_t declared, written;
  };
  for (const ModeCase& c : {ModeCase{"themes/private.json", 0600, 0644, 0600},
                            ModeCase{"themes/made.json", std::nullopt, 0640, 0640}}) {
    if (c.users) t.write(c.path, R"({"mine":1})", *c.users);
    DeclaredFileSet files;
    files[c.path] = {R"({"k":1})", c.declared};
    ASSERT_TRUE(write_declared_files(dd, t.path(), files, {})) << c.path;
    EXPECT_EQ(t.mode(c.path), c.written) << c.path;
    ASSERT_TRUE(withdraw_written_path(dd, t.path(), c.path, true)) << c.path;
    EXPECT_EQ(t.exists(c.path), c.users.has_value()) << c.path;
    if (c.users) {
      EXPECT_EQ(t.mode(c.path), c.written) << c.path;
    }
  }

  // A file of the user's emptied of the provider's members stays.
  t.write("themes/a.json", "{}");
  ASSERT_TRUE(write_declared_file(dd, t.path(), "themes/a.json", R"({"k":1})", true));
  ASSERT_TRUE(withdraw_written_path(dd, t.path(), "themes/a.json", true));
  EXPECT_EQ(t.read("themes/a.json"), "{}");
  // One written whole over the user's, and an array declared over it: both
  // stay, as nothing tells what the user's was.
  t.write("themes/b.json", "[1]");
  ASSERT_TRUE(write_declared_file(dd, t.path(), "themes/b.json", R"({"k":1})", true));
  t.write("themes/c.json", R"({"a":1})");
  ASSERT_TRUE(write_declared_file(dd, t.path(), "themes/c.json", "[2]", true));
  EXPECT_EQ(t.read(kDeclaredRecord), R"({"themes/b.json":["k"],"themes/c.json":[]})");
  EXPECT_EQ(kept_entries(t), R"({"themes/b.json":{"existed_before":true},"themes/c.json":{"existed_before":true}})");
  ASSERT_TRUE(withdraw_written_path(dd, t.path(), "themes/b.json", true));
  ASSERT_TRUE(withdraw_written_path(dd, t.path(), "themes/c.json", true));
  EXPECT_EQ(t.read("themes/b.json"), "{}");
  EXPECT_EQ(t.read("themes/c.json"), "[2]");

  EXPECT_FALSE(t.exists(kDeclaredRecord));
  EXPECT_FALSE(t.exists(kDeclaredKept));

  // What the provider created goes: an array it wrote whole, and an object
  // emptied of its members, also under a record of an earlier build that
  // kept only the keys.
  ASSERT_TRUE(write_declared_file(dd, t.path(), "themes/dd.json", "[3]", true));
  ASSERT_TRUE(withdraw_written_path(dd, t.path(), "themes/dd.json", true));
  EXPECT_FALSE(t.exists("themes/dd.json"));
  t.write("themes/e.json", R"({"k": 1})");
  t.write(kDeclaredRecord, R"({"themes/e.json":["k"]})");
  ASSERT_TRUE(withdraw_written_path(dd, t.path(), "themes/e.json", true));
  EXPECT_FALSE(t.exists("themes/e.json"));

  // What is kept counts only with the record it was written with. A record
  // rewritten by a build that keeps nothing beside it, or kept values that
  // are gone, leave the record's own word: the member is withdrawn and a
  // file left empty goes, as that build would have it; nothing is guessed.
  for (const bool rewritten : {true, false}) {
    SCOPED_TRACE(rewritten ? "record rewritten alone" : "kept values gone");
    t.write("themes/f.json", R"({"k":0})");
    ASSERT_TRUE(write_declared_file(dd, t.path(), "themes/f.json", R"({"k":1})", true));
    ASSERT_EQ(kept_entries(t), R"({"themes/f.json":{"earlier_values":{"k":"0"},"existed_before":true}})");
    if (rewritten) t.write(kDeclaredRecord, R"({"themes/f.json": ["k"]})");
    else ASSERT_EQ(::unlink(t.at(kDeclaredKept).c_str()), 0);
    ASSERT_TRUE(withdraw_written_path(dd, t.path(), "themes/f.json", true));
    EXPECT_FALSE(t.exists("themes/f.json"));
    EXPECT_FALSE(t.exists(kDeclaredRecord));
    EXPECT_FALSE(t.exists(kDeclaredKept));
  }
}

TEST(ProtectedRemoval, LeavesPrivateFilesAndNeverFollowsALink) {
  Scratch t;
  Scratch outside;
  outside.write("keep.md", "keep");
  t.write("sessions/today.jsonl", "s");
  t.write("auth.json", "{}");
  t.write("skills/a/SKILL.md", "x");
  t.symlink(outside.path(), "skills/a/link");

  EXPECT_TRUE(remove_tree_protected(dd, t.at("sessions"), t.path()));
  EXPECT_TRUE(remove_tree_protected(dd, t.at("auth.json"), t.path()));
  EXPECT_TRUE(remove_tree_protected(dd, t.at("themes"), t.path()));
  EXPECT_TRUE(remove_tree_protected(dd, t.at("skills"), t.path()));
  EXPECT_EQ(t.read("sessions/today.jsonl"), "s");
  EXPECT_EQ(t.read("auth.json"), "{}");
  EXPECT_FALSE(t.exists("skills"));
  EXPECT_EQ(outside.read("keep.md"), "keep");

  // A tree under a linked parent is not removed through the link.
  t.symlink(outside.path(), "prompts");
  EXPECT_TRUE(refused_with(remove_path(t.at("prompts/keep.md"), t.path()), ReasonCode::digest_mismatch,
                           t.at("prompts") + " is a symbolic link and is not written through"));
  EXPECT_EQ(outside.read("keep.md"), "keep");
}

// Paths removed whole beneath the directories held from the root: a file
// or a tree goes, a missing one is no failure, and a parent that is a link
// or a file is not reached: the caller removes such a path by remove_path,
// which names it.
TEST(ProtectedRemoval, HeldRemovalsGoBeneathTheDirectoriesHeld) {
  Scratch t;
  Scratch outside;
  outside.write("keep.md", "keep");
  t.write("skills/a/SKILL.md", "a");
  t.write("skills/a/x.md", "x");
  t.write("skills/b/tree/deep.md", "d");
  t.write("top.md", "t");
  t.write("plain", "p");
  t.symlink(outside.path(), "linked");
  HeldRemovals removals(t.path());
  for (const char* path : {"skills/a/SKILL.md", "skills/a/gone.md", "skills/b/tree", "skills/none/x.md", "top.md"}) {
    auto removed = removals.remove(path);
    ASSERT_TRUE(removed) << path;
    EXPECT_TRUE(*removed) << path;
  }
  for (const char* path : {"linked/keep.md", "plain/x", "../escape", "skills//x"}) {
    auto removed = removals.remove(path);
    ASSERT_TRUE(removed) << path;
    EXPECT_FALSE(*removed) << path;
  }
  EXPECT_TRUE(removals.finish());
  EXPECT_FALSE(t.exists("skills/a/SKILL.md"));
  EXPECT_EQ(t.read("skills/a/x.md"), "x");
  EXPECT_FALSE(t.exists("skills/b/tree"));
  EXPECT_TRUE(t.exists("skills/b"));
  EXPECT_FALSE(t.exists("top.md"));
  EXPECT_EQ(t.read("plain"), "p");
  EXPECT_EQ(outside.read("keep.md"), "keep");
}

TEST(DeclaredFiles, NeverWriteThroughALinkOrPastAFileOnTheWay) {
  // The files before the one refused are written; nothing reaches outside.
  struct Case {
    std::vector<std::string> paths;
    std::function<void(const Scratch&, const Scratch&)> plant;
    ReasonCode reason;
    std::string named;  // the path the refusal names, relative to the target; "" when the write succeeds
    std::string before, after;  // the message around it
  };
  const std::vector<Case> cases = {
      {{"skills/a/SKILL.md"}, [](const Scratch& t, const Scratch& o) { t.symlink(o.path(), "skills"); },
       ReasonCode::digest_mismatch, "skills", "", " is a symbolic link and is not written through"},
      // A link met below a directory already held for an earlier file.
      {{"skills/a/one.md", "skills/a/x/two.md"},
       [](const Scratch& t, const Scratch& o) { t.mkdir("skills/a"); t.symlink(o.path(), "skills/a/x"); },
       ReasonCode::digest_mismatch, "skills/a/x", "", " is a symbolic link and is not written through"},
      {{"prompts/x.md"}, [](const Scratch& t, const Scratch&) { t.write("prompts", "file"); },
       ReasonCode::provider_unavailable, "prompts", "cannot create ", ": File exists"},
      {{"prompts/sub/x.md"}, [](const Scratch& t, const Scratch&) { t.write("prompts", "file"); },
       ReasonCode::provider_unavailable, "prompts/sub", "cannot read ", ""},
      // A link at the file's own name is replaced by the file.
      {{"skills/a/one.md"}, [](const Scratch& t, const Scratch& o) { t.symlink(o.at("keep.md"), "skills/a/one.md"); },
       ReasonCode::provider_unavailable, "", "", ""},
  };
  for (const Case& c : cases) {
    Scratch t;
    Scratch outside;
    outside.write("keep.md", "keep", 0644);
    c.plant(t, outside);
    DeclaredFileSet files;
    for (const auto& path : c.paths) files[path] = {"declared", 0600};
    auto written = write_declared_files(dd, t.path(), files, recorded_in(t));
    if (c.named.empty()) {
      ASSERT_TRUE(written) << written.error().display();
      for (const auto& path : c.paths) {
        EXPECT_EQ(t.read(path), "declared") << path;
        EXPECT_EQ(t.mode(path), 0600) << path;
      }
    } else {
      EXPECT_TRUE(refused_with(written, c.reason, c.before + t.at(c.named) + c.after)) << c.named;
      for (std::size_t i = 0; i + 1 < c.paths.size(); ++i) EXPECT_EQ(t.read(c.paths[i]), "declared") << c.paths[i];
    }
    EXPECT_EQ(outside.read("keep.md"), "keep");
    EXPECT_EQ(outside.mode("keep.md"), 0644);
    EXPECT_FALSE(outside.exists("a")) << c.named;
    EXPECT_FALSE(outside.exists("two.md")) << c.named;
  }
}

// What the files hold once written is told from the checked digests and
// the merges, and describes them as the tree digest reads them back.
TEST(DeclaredFiles, TellWhatTheyWrote) {
  Scratch t;
  t.write("settings.json", R"({"model":"old","user":true})");
  t.write("AGENTS.md", "mine\n" + std::string(kRegion));
  DeclaredFileSet files;
  files["settings.json"] = {R"({"model":"new"})", 0644};
  files["AGENTS.md"] = {"setup\n", 0644};
  files["skills/a/SKILL.md"] = {"a", 0755};
  files["skills/b/x.md"] = {"", 0600};
  for (auto& [path, file] : files) file.content_digest = sha256_prefixed_hex(file.bytes);

  std::optional<std::vector<WrittenFile>> contents;
  auto written = write_declared_files(dd, t.path(), files, recorded_in(t), &contents);
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_TRUE(contents);
  ASSERT_EQ(contents->size(), written->size());
  for (std::size_t i = 0; i < written->size(); ++i) EXPECT_EQ((*contents)[i].path, (*written)[i]);
  EXPECT_EQ(t.read("settings.json"), R"({"model":"new","user":true})");
  const ResolvedTarget target{t.path(), ".tolo-setup-system"};
  EXPECT_EQ(digest_written_files(target, *contents, {}), *digest_directory_tree(target, *written, {}));
  // Each seen in place once written, as the digest would see it.
  for (const WrittenFile& file : *contents) {
    ASSERT_TRUE(file.status) << file.path;
    EXPECT_EQ(file.status->size, file.content.size) << file.path;
    EXPECT_EQ(file.status->mode & 0777, file.path == "skills/a/SKILL.md" ? 0755u : file.path == "skills/b/x.md" ? 0600u : 0644u) << file.path;
  }

  // Without the digests nothing is told.
  files["skills/b/x.md"].content_digest.clear();
  written = write_declared_files(dd, t.path(), files, recorded_in(t), &contents);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_FALSE(contents.has_value());
}

// Files written under a batch that notes placed files are noted by the
// digests their bytes were checked against, and read as placed.
TEST(DeclaredFiles, NoteWhatTheyPlaceByTheirCheckedDigests) {
  Scratch t;
  DeclaredFileSet files;
  files["AGENTS.md"] = {"setup\n", 0644};
  files["skills/a/SKILL.md"] = {"a", 0755};
  files["skills/a/blob.bin"] = {std::string_view("\0\xff\x10 bytes", 9), 0644};
  files["skills/b/x.md"] = {"", 0644};
  for (auto& [path, file] : files) file.content_digest = sha256_prefixed_hex(file.bytes);
  auto batch = DurableBatch::open(t.path());
  ASSERT_TRUE(batch.has_value());
  auto notes = open_placed_notes(t.at("notes"));
  ASSERT_TRUE(notes.has_value());
  batch->note_placed_files(std::move(*notes));
  {
    DeferredDurability deferred(std::move(*batch));
    auto written = write_declared_files(dd, t.path(), files, recorded_in(t));
    ASSERT_TRUE(written) << written.error().display();
    ASSERT_TRUE(deferred.finish());
  }
  const auto placed = read_placed_notes(t.at("notes"));
  ASSERT_TRUE(placed.has_value() && placed->has_value());
  for (const auto& [path, file] : files) {
    UniqueFd fd(::open(t.at(path).c_str(), O_RDONLY | O_CLOEXEC));
    auto now = identify_placed_file(fd.get());
    ASSERT_TRUE(now.has_value()) << path;
    EXPECT_TRUE((*placed)->contains(*now)) << path;
  }
}

TEST(DeclaredFiles, RewritesMergesAndResets) {
  Scratch t;
  DeclaredFileSet first;
  first["settings.json"] = {R"({"model":"a","theme":"b"})", 0644};
  first["skills/a/SKILL.md"] = {"a", 0600};
  first["AGENTS.md"] = {"setup one\n", 0644};
  auto written = write_declared_files(dd, t.path(), first, recorded_in(t));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, (std::vector<std::string>{"AGENTS.md", "settings.json", "skills/a/SKILL.md"}));
  EXPECT_EQ(t.mode("skills/a/SKILL.md"), 0600);
  write_state_file(t, managed_state(t.path(), *written));

  // The user adds a member and a region; the next setup declares fewer
  // members and no skill.
  t.write("settings.json", R"({"model":"a","theme":"b","user":true})");
  t.write("AGENTS.md", "setup one\n" + std::string(kRegion));
  DeclaredFileSet second;
  second["settings.json"] = {R"({"model":"c"})", 0640};
  second["AGENTS.md"] = {"setup two\n", 0644};
  written = write_declared_files(dd, t.path(), second, recorded_in(t));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, (std::vector<std::string>{"AGENTS.md", "settings.json"}));
  // Merged over, not withdrawn first: "theme", no longer declared, goes;
  // the user's member stays.
  EXPECT_EQ(t.read("settings.json"), R"({"model":"c","user":true})");
  EXPECT_EQ(t.mode("settings.json"), 0640);
  EXPECT_EQ(t.read(kDeclaredRecord), R"({"settings.json":["model"]})");
  EXPECT_EQ(t.read("AGENTS.md"), "setup two\n" + std::string(kRegion));
  EXPECT_FALSE(t.exists("skills/a/SKILL.md"));

  write_state_file(t, managed_state(t.path(), *written));
  ASSERT_TRUE(withdraw_recorded_written_paths(dd, t.path(), recorded_in(t)));
  EXPECT_EQ(t.read("settings.json"), R"({"user":true})");
  EXPECT_EQ(t.read("AGENTS.md"), kRegion);
  EXPECT_FALSE(t.exists(kDeclaredRecord));

  t.write("skills/b/SKILL.md", "b");
  t.write("trust.json", "{}");
  t.write(kDeclaredRecord, R"({"settings.json":[]})");
  ASSERT_TRUE(remove_managed_native_entries(dd, t.path()));
  for (const char* gone : {"AGENTS.md", "settings.json", "skills"}) EXPECT_FALSE(t.exists(gone)) << gone;
  EXPECT_TRUE(t.exists("trust.json"));
  EXPECT_FALSE(t.exists(kDeclaredRecord));
}

}  // namespace
}  // namespace tolo
