/*
 * Checks what setup commands may write into a target directory, take away from it or refuse to
 * touch, down to the exact wording of refusals. The tests lay real files out in Scratch
 * directories, call the setup code with the product's descriptor and read the directories back.
 * Two records steer the outcomes: the state file lists the paths the provider wrote, and the
 * written-fields record lists the keys it put into a file it shares with the user. Paths to
 * withdraw come from the state file, so it has to be written again between two replacements.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "home/provider_state/recorded_paths.hpp"
#include "model/harness_descriptor.hpp"
#include "home/setup_catalog/catalog_loader.hpp"
#include "model/identity_exclusions.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "setup-core/src/target_writes/predecessor_stamp.hpp"
#include "setup-core/src/target_writes/setup_payload.hpp"
#include "setup-core/src/target_writes/structured_contributions.hpp"
#include "setup-core/src/target_writes/surviving_files.hpp"
#include "setup-core/src/target_writes/tree_replacement.hpp"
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

// Sits under the same directory name that resolved() passes on. The two have to change together,
// or the record laid out here is no longer the one that is looked up.
constexpr std::string_view kRecord = ".tolo-setup-system/written-fields.json";
const HarnessDescriptor& td = product_descriptor();

ResolvedTarget resolved(const Scratch& t) { return ResolvedTarget{t.path(), ".tolo-setup-system"}; }

// The looks at the record, each with the state read as a command reads it.
ProtocolResult<void> refuse_contributions(const Scratch& t) {
  // Built anew for each call, after the test has laid its files out, so one look cannot hand its
  // reading of the directory to the next.
  ProviderRecords records(td, t.path());
  return refuse_structured_contributions(td, resolved(t), records);
}
// Empty when there is no damage. Otherwise the text is the record's full path followed by the
// reason, which the refusal also carries in its middle.
std::optional<std::string> damaged_record(const Scratch& t) {
  ProviderRecords records(td, t.path());
  return damaged_written_fields(td, resolved(t), records);
}

TEST(StructuredContributions, ToleratesJsonAndRefusesOtherContributions) {
  // Names the first host and the forward remove that takes its keys back.
  const std::string release = *compute_provider_build_digest(td);
  // The host path and the digest are joined in here, while {0} stays in the text until fmt::format
  // puts the scratch path there. The pattern is built at run time, hence fmt::runtime at the call.
  const auto structured = [&](std::string path) {
    return "this target has structured contributions that require forward recovery; " + path +
           " holds keys a forward install contributed, and a forward remove takes them back: plan-operation "
           "--target {0} --json --operation remove --recovery-mode forward --provider-release-digest " + release +
           " --operation-id <operation-id> --expires-at <expires-at>, then apply-operation --target {0} --json "
           "--plan <plan-file> --plan-digest <plan-digest> --provider-release-digest " + release +
           "; the placeholders are the caller's: <operation-id> a new operation identifier, <expires-at> a time to "
           "come such as 2030-01-01T00:00:00.000Z, <plan-file> a file holding the \"plan\" member of "
           "plan-operation's answer and <plan-digest> that answer's \"plan_digest\"";
  };
  // The extension is matched without regard to case, and a file named just ".json" counts as JSON
  // as well, although std::filesystem would report no extension for it. An entry for another kind
  // of file passes in the forms shown here, with an empty key list or under prompts/.
  const std::vector<std::string> tolerated = {
      R"({"settings.json":["a"],"extensions/x/package.JSON":[]})",
      // Entries an earlier build made for files it wrote whole, whose content
      // was a JSON object: no contribution edits such a file.
      R"({"settings.json":["a"],"extensions/x/README":[],"prompts/x.md":["k"]})",
      R"({"themes/.json":["a"]})",
  };
  for (const auto& record : tolerated) {
    SCOPED_TRACE(record);
    Scratch t;
    t.write(kRecord, record);
    auto result = refuse_contributions(t);
    EXPECT_TRUE(result) << result.error().display();
    EXPECT_FALSE(damaged_record(t));
  }
  // The second member is the host the refusal has to name. settings.json stands in two of the rows
  // and is passed over, so config.toml or the .jsonc file is named instead; .jsonc does not count
  // as JSON.
  const std::vector<std::pair<std::string, std::string>> contributions = {
      {R"({"settings.json":["a"],"config.toml":["b"]})", "config.toml"},
      {R"({"settings.json":["a"],"themes/t.jsonc":["b"]})", "themes/t.jsonc"},
      // A contribution comes first: that record is no damage.
      {R"({"config.toml":["b"],"../settings.json":["a"]})", "config.toml"},
  };
  for (const auto& [record, host] : contributions) {
    SCOPED_TRACE(record);
    Scratch t;
    t.write(kRecord, record);
    EXPECT_TRUE(refused_with(refuse_contributions(t), ReasonCode::unsupported_operation,
                             fmt::format(fmt::runtime(structured(host)), t.path())));
    EXPECT_FALSE(damaged_record(t));
  }
  // A target without any record is neither a contribution nor damage.
  Scratch empty;
  EXPECT_TRUE(refuse_contributions(empty));
  EXPECT_FALSE(damaged_record(empty));
}

TEST(StructuredContributions, ADamagedRecordNamesWhyAndTheWayOut) {
  const std::string stale = "forward configuration requires the original bound plan and unchanged owned state";
  const std::string changed =
      "forward configuration request, content or physical target changed; recovery requires the original request";
  struct Case {
    // A function rather than file content, because some cases need a directory, a FIFO or a link
    // where the record belongs.
    std::function<void(const Scratch&)> lay_out;
    ReasonCode reason;
    std::string first;
    std::string why;  // after the record's path
  };
  // Two groups. A regular file whose content cannot be used is stale; anything other than a
  // regular file at that path is recovery_required, with the other opening sentence. Writing
  // "/mine" beneath the record's path is what turns the path itself into a directory. The
  // "../settings.json" row is damage here because no contribution stands beside it, unlike the
  // similar row in the test above.
  const std::vector<Case> cases = {
      {[](const Scratch& t) { t.write(kRecord, "garbage\n"); }, ReasonCode::stale, stale,
       " does not parse as the written-fields record"},
      {[](const Scratch& t) { t.write(kRecord, R"({"settings.json":"a"})"); }, ReasonCode::stale, stale,
       " does not parse as the written-fields record"},
      {[](const Scratch& t) { t.write(kRecord, ""); }, ReasonCode::stale, stale, " is empty"},
      {[](const Scratch& t) { t.write(kRecord, R"({"../settings.json":["a"]})"); }, ReasonCode::stale, stale,
       R"( is not a record this provider wrote: invalid relative path in a durable record: "../settings.json")"},
      {[](const Scratch& t) { t.write(std::string(kRecord) + "/mine", "x"); }, ReasonCode::recovery_required,
       changed, " is a directory"},
      {[](const Scratch& t) { t.fifo(kRecord); }, ReasonCode::recovery_required, changed, " is not a regular file"},
      {[](const Scratch& t) { t.symlink("/dev/null", kRecord); }, ReasonCode::recovery_required, changed,
       " is a symbolic link, and the provider's own storage is never reached through one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Scratch t;
    c.lay_out(t);
    // One text serves both looks: damaged_record returns it bare, and the refusal sets it between
    // the opening sentence and the commands that lead out.
    const std::string why = t.at(kRecord) + c.why;
    EXPECT_TRUE(refused_with(refuse_contributions(t), c.reason,
                             c.first + "; " + why + "; run recover-operation --target " + t.path() +
                                 " --json to move it aside, then restore --target " + t.path()));
    EXPECT_EQ(damaged_record(t), std::optional(why));
  }
}

TEST(ReplaceTreeContents, WithdrawsRecordedPathsAndWritesTheSource) {
  Scratch t;
  Scratch source;
  t.write("skills/old/SKILL.md", "old");
  t.write("prompts/kept-by-user.md", "user");
  t.write("settings.json", R"({"model":"old","user":1})");
  t.write(kRecord, R"({"settings.json":["model"]})");
  // A region patched in since the copy was taken goes with the rest.
  t.write("AGENTS.md", "setup\n:::begin-qarn\nlater\n:::end-qarn\n");
  // prompts/kept-by-user.md is left out of the state on purpose. It lies in a directory the
  // provider also writes to, and being unrecorded is what lets it survive both replacements.
  write_state_file(t, managed_state(t.path(), {"AGENTS.md", "settings.json", "skills/old/SKILL.md"}));

  // A mode narrower than usual, so the check further down can tell that modes are carried over
  // from the source.
  source.write("skills/a", "a", 0600);
  source.write("skills/b", "b");
  source.write("AGENTS.md", "agents\n");
  source.write("settings.json", R"({"model":"restored"})");

  // A restore: the recorded files go whole-file, the payload comes back as is.
  auto written = replace_tree_contents(td, resolved(t), source.path(), recorded_in(t), false);
  ASSERT_TRUE(written) << written.error().display();
  // The answer is in sorted order and holds just what was written. skills/old/SKILL.md was
  // recorded but is not in the source, so it is gone from both the disk and the list.
  EXPECT_EQ(*written, (std::vector<std::string>{"AGENTS.md", "settings.json", "skills/a", "skills/b"}));
  EXPECT_FALSE(t.exists("skills/old/SKILL.md"));
  EXPECT_EQ(t.read("prompts/kept-by-user.md"), "user");
  // The "user" key went with the old file: with false as the last argument nothing is merged, even
  // though the record named "model" alone as the provider's key.
  EXPECT_EQ(t.read("settings.json"), R"({"model":"restored"})");
  EXPECT_EQ(t.read("skills/a"), "a");
  EXPECT_EQ(t.mode("skills/a"), 0600);
  EXPECT_EQ(t.read("AGENTS.md"), "agents\n");

  // An empty source withdraws every recorded path and writes nothing.
  write_state_file(t, managed_state(t.path(), *written));
  Scratch empty;
  written = replace_tree_contents(td, resolved(t), empty.path(), recorded_in(t), false);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(written->empty());
  for (const char* gone : {"AGENTS.md", "settings.json", "skills/a", "skills/b"}) EXPECT_FALSE(t.exists(gone)) << gone;
  EXPECT_EQ(t.read("prompts/kept-by-user.md"), "user");

  // A source that cannot be listed is an error and not an empty source. Taken as empty, a wrong
  // path would withdraw every recorded file, as the step before shows.
  EXPECT_TRUE(refused_with(replace_tree_contents(td, resolved(t), source.at("missing"), recorded_in(t), false),
                           ReasonCode::provider_unavailable, "cannot list " + source.at("missing")));
}

TEST(ReplaceTreeContents, SetupPayloadMergesSettingsAndRefusesLinkedDestinations) {
  Scratch t;
  Scratch payload;
  Scratch outside;
  t.write("settings.json", R"({"user":1})");
  payload.write("settings.json", R"({"model":"m"})");
  // With true the payload is merged into the settings: the user's key stays and "model" is added
  // after it.
  auto written = replace_tree_contents(td, resolved(t), payload.path(), recorded_in(t), true);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(t.read("settings.json"), R"({"user":1,"model":"m"})");
  // Only the contributed key is recorded. Had "user" been listed too, a later removal could take
  // the user's own setting away.
  EXPECT_EQ(t.read(kRecord), R"({"settings.json":["model"]})");

  payload.write("skills/x/SKILL.md", "x");
  // skills/x/SKILL.md would now land in the other directory as x/SKILL.md, which is why the last
  // check looks for "x" there.
  t.symlink(outside.path(), "skills");
  EXPECT_TRUE(refused_with(replace_tree_contents(td, resolved(t), payload.path(), recorded_in(t), true),
                           ReasonCode::digest_mismatch, t.at("skills") + " is a symbolic link and is not written through"));
  EXPECT_FALSE(outside.exists("x"));
}

TEST(SetupPayload, HeldAgainstTheManagedSurface) {
  Scratch p;
  p.write("skills/a/SKILL.md", "a");
  p.write("AGENTS.md", "x");
  // On Linux the backslash is an ordinary character of the file name, yet the answer gives the
  // path with a slash in its place.
  p.write("prompts/odd\\name.md", "x");
  auto files = check_setup_payload(td, "baseline", p.path());
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(*files, (std::vector<std::string>{"AGENTS.md", "prompts/odd/name.md", "skills/a/SKILL.md"}));

  // notes.txt sorts ahead of skillsx/b.md, and the refusal names that one path alone.
  p.write("skillsx/b.md", "x");
  p.write("notes.txt", "x");
  EXPECT_TRUE(refused_with(check_setup_payload(td, "baseline", p.path()), ReasonCode::unsupported_native_surface,
                           "setup baseline writes notes.txt, which is outside the surface tolo-setup-system owns"));
  EXPECT_TRUE(refused_with(check_setup_payload(td, "baseline", p.at("missing")), ReasonCode::provider_unavailable,
                           "cannot list " + p.at("missing") + ": No such file or directory"));
}

TEST(SetupPayload, EverySetupOfTheShippedCatalogStaysOnTheSurface) {
  auto setups = load_setup_catalog(SetupCatalog{std::string(TOLO_TEST_DATA_DIR) + "/../tolo-setup-system/embedded/setup-catalog"});
  ASSERT_TRUE(setups) << setups.error().display();
  // Without this an empty catalog would pass, as the loop would have nothing to check.
  ASSERT_FALSE(setups->empty());
  for (const auto& setup : *setups) {
    auto files = check_setup_payload(td, setup);
    ASSERT_TRUE(files) << setup.id() << ": " << files.error().display();
    // The count kept with the setup has to agree with the files found in its payload, so adding or
    // dropping a file means updating both.
    EXPECT_EQ(files->size(), setup.file_count) << setup.id();
  }
}

TEST(SurvivingFiles, WrittenWithTheirModesAndNotRecorded) {
  Scratch t;
  t.write("skills/a/SKILL.md", "mine");
  write_state_file(t, managed_state(t.path(), {"skills/a/SKILL.md"}));
  DeclaredFileSet surviving;
  surviving["prompts/keep.md"] = {"keep", 0640};
  surviving["themes/t.json"] = {"{}", 0600};
  // The recorded file is withdrawn and the surviving ones are written, but the returned list stays
  // empty. A state file made from it would not claim them, so a later withdrawal leaves them
  // alone.
  auto written = set_written_modes(td, resolved(t), recorded_in(t), surviving);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(written->empty());
  EXPECT_FALSE(t.exists("skills/a/SKILL.md"));
  EXPECT_EQ(t.read("prompts/keep.md"), "keep");
  EXPECT_EQ(t.mode("prompts/keep.md"), 0640);
  EXPECT_EQ(t.mode("themes/t.json"), 0600);
  // themes/t.json is JSON, yet no keys are recorded for it.
  EXPECT_FALSE(t.exists(kRecord));
}

TEST(PredecessorStamp, AnEarlierAdoptedStampIsNeverReplaced) {
  Scratch t;
  const std::string control = t.at(".tolo-setup-system");
  t.write("OLVENT-TOLO-SETUP.json", "first");
  // The control directory does not exist yet, so adopting the stamp also has to create it and the
  // directory "adopted" within.
  ASSERT_TRUE(adopt_old_stamp(control, t.at("OLVENT-TOLO-SETUP.json")));
  EXPECT_FALSE(t.exists("OLVENT-TOLO-SETUP.json"));
  t.write("OLVENT-TOLO-SETUP.json", "second");
  // A plain rename would silently replace the first stamp. The move has to fail when the name is
  // taken, leaving both files as they were.
  EXPECT_TRUE(refused_with(adopt_old_stamp(control, t.at("OLVENT-TOLO-SETUP.json")), ReasonCode::provider_unavailable,
                           t.at("OLVENT-TOLO-SETUP.json") + " could not be moved to " +
                               t.at(".tolo-setup-system/adopted/OLVENT-TOLO-SETUP.json") + ": File exists"));
  EXPECT_EQ(t.read(".tolo-setup-system/adopted/OLVENT-TOLO-SETUP.json"), "first");
  EXPECT_EQ(t.read("OLVENT-TOLO-SETUP.json"), "second");

  Scratch gone;
  EXPECT_TRUE(refused_with(adopt_old_stamp(gone.at(".tolo-setup-system"), gone.at("OLVENT-TOLO-SETUP.json")),
                           ReasonCode::provider_unavailable,
                           gone.at("OLVENT-TOLO-SETUP.json") + " could not be moved to " +
                               gone.at(".tolo-setup-system/adopted/OLVENT-TOLO-SETUP.json") +
                               ": No such file or directory"));
  Scratch linked;
  Scratch outside;
  linked.write("OLVENT-TOLO-SETUP.json", "stamp");
  // The link is refused before the move is tried, so the stamp is still in its place afterwards.
  linked.symlink(outside.path(), ".tolo-setup-system/adopted");
  EXPECT_TRUE(refused_with(adopt_old_stamp(linked.at(".tolo-setup-system"), linked.at("OLVENT-TOLO-SETUP.json")),
                           ReasonCode::provider_unavailable,
                           linked.at(".tolo-setup-system/adopted") + " cannot be created: it is a symbolic link"));
  EXPECT_TRUE(linked.exists("OLVENT-TOLO-SETUP.json"));
}

TEST(TargetIdentityExclusions, StateFileThenPrivateNames) {
  // Vector equality compares order too, so moving a name within the list fails this test even if
  // the set of names is unchanged.
  EXPECT_EQ(target_identity_exclusions(td),
            (std::vector<std::string>{"OLVENT-TOLO-PROVIDER.json", "auth.json", "mcp-auth.json", "trust.json",
                                      "sessions"}));
}

}  // namespace
}  // namespace tolo
