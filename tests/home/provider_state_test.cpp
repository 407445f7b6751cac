/*
 * Exercises how a home's state file is read, refused and written, and how it is tied to the
 * digests that prove its written paths; a closing table fixes the exact error texts of the wider
 * home code. Tests that need a valid record start from sample_state and change one piece of it, so
 * a failure points at that piece. A read ends as absent, current, another schema or an error.
 * Digests are looked up afterwards for the loaded state, because their record is bound to the
 * state file's bytes. ProviderRecords does both reads and holds the results.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "home/config_edit/structured_edit.hpp"
#include "home/instruction_region/instruction_surface.hpp"
#include "home/instruction_region/region_change.hpp"
#include "home/native/foreign_home.hpp"
#include "home/native/native_capture.hpp"
#include "home/native/native_snapshot.hpp"
#include "home/provider_state/durable_path.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/release_catalog/release_catalog.hpp"
#include "home/setup_catalog/catalog_loader.hpp"
#include "home/setup_catalog/catalog_locator.hpp"
#include "home/written_fields/declared_file.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/json/writer.hpp"
#include "storage/digest/digest.hpp"
#include "storage/records/damage_proof.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::Scratch;
using test::shown;
constexpr std::string_view kStateFile = "OLVENT-TOLO-PROVIDER.json";
// Has the form of a digest without being computed from any bytes; the tests compare it as text.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// The repeated component reference and the unsorted written paths must survive a round trip
// unchanged, so reading and writing may neither sort nor deduplicate these lists. Optional fields
// such as setup_version and bundle_digest stay unset and are encoded as null.
ProviderState sample_state() {
  ProviderState s;
  s.provider_id = "tolo-setup-system";
  s.provider_version = "0.0.94";
  s.provider_build_digest = kDigest;
  s.harness_id = "tolo";
  s.canonical_target = "/t";
  s.target_identity_digest = kDigest;
  s.setup_stable_id = "starter";
  s.component_refs = {"skill:a", "skill:a"};
  s.operation_id = "op-1";
  s.target_precondition_digest = kDigest;
  s.native_ownership = {"AGENTS.md", "skills"};
  s.written_paths = {"skills/a/SKILL.md", "AGENTS.md"};
  s.backup_ref = "slot-000000000001";
  s.drift_state = DriftState::local_drift;
  return s;
}

// The sample record as an object, changed by `edit`, written as the file.
std::string state_text(const std::function<void(json::Object&)>& edit) {
  // Starting from a complete valid record means that a refusal can come only from what the edit
  // changed.
  json::Value v = encode_provider_state(sample_state());
  edit(v.as_object());
  return json::to_compact(v);
}

TEST(ProviderStateFile, ReadRefusalsAndSchemas) {
  struct Case {
    std::string name;
    std::string content;
    std::string message;  // empty: the read succeeds
    LoadedProviderState::Kind kind = LoadedProviderState::Kind::current;
    // Together with `kind`, the outcome expected of a successful read. Cases that expect a message
    // return before either is compared.
    std::uint64_t schema = 4;
  };
  const std::string none = " declares no state_schema";
  const std::string mismatch = " is schema 4 but does not match it";
  // The brackets are balanced, so the depth alone is at fault: 129 arrays inside the outer object
  // nest 130 levels. Such a file is reported in the same way as broken JSON.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  // The cases follow the order in which a file is judged. It must parse, then hold a whole,
  // non-negative state_schema, and only for schema 4 are the other members checked. That is why
  // schema 3 is accepted with "written_paths":7, which schema 4 would refuse. The oversized
  // protocol version is 4294967296, one more than 32 unsigned bits can hold. Unknown extra members
  // are tolerated.
  const std::vector<Case> cases = {
      {"not json", "{", " does not parse as JSON"},
      {"trailing", state_text([](auto&) {}) + " x", " does not parse as JSON"},
      {"too deep", "{\"state_schema\":4,\"x\":" + deep + "}", " does not parse as JSON"},
      {"empty object", "{}", none},
      {"array", "[4]", none},
      {"number", "4", none},
      {"schema string", R"({"state_schema":"4"})", none},
      {"schema negative", R"({"state_schema":-4})", none},
      {"schema fraction", R"({"state_schema":4.5})", none},
      {"schema 3", R"({"state_schema":3,"written_paths":7})", "", LoadedProviderState::Kind::other_schema, 3},
      {"schema 5", R"({"state_schema":5})", "", LoadedProviderState::Kind::other_schema, 5},
      {"schema 4 alone", R"({"state_schema":4})", mismatch},
      {"operation_id null", state_text([](auto& o) { o.set("operation_id", nullptr); }), mismatch},
      {"drift case", state_text([](auto& o) { o.set("drift_state", "Clean"); }), mismatch},
      {"protocol too big", state_text([](auto& o) { o.set("protocol_version", std::uint64_t{1} << 32); }), mismatch},
      {"list of numbers", state_text([](auto& o) { o.set("component_refs", json::Array{1}); }), mismatch},
      {"optional number", state_text([](auto& o) { o.set("bundle_digest", 1); }), mismatch},
      {"extra member", state_text([](auto& o) { o.push("later_member", json::Object{}); }), ""},
      {"optional missing or null", state_text([](auto& o) {
         // A member that is missing and one that is null are both accepted for an optional field,
         // unlike operation_id, where null is refused.
         o.erase("setup_version");
         o.set("bundle_digest", nullptr);
       }), ""},
  };
  for (const auto& c : cases) {
    Scratch home;
    home.write(kStateFile, c.content);
    auto loaded = read_provider_state(product_descriptor(), home.path());
    if (!c.message.empty()) {
      ASSERT_FALSE(loaded) << c.name;
      // These failures share one code and one piece of advice, so only the middle of the text
      // tells them apart.
      EXPECT_EQ(loaded.error().code, ErrorCode::state_unavailable) << c.name;
      // Every one of these is no state of this provider's: recovery moves it aside.
      EXPECT_EQ(loaded.error().rendered(), home.at(kStateFile) + c.message + "; recover-operation --target " +
                                               home.path() +
                                               " --json moves it aside into the backup archive, and the command can "
                                               "then be run again")
          << c.name;
      continue;
    }
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().display();
    EXPECT_EQ(loaded->kind, c.kind) << c.name;
    EXPECT_EQ(loaded->schema, c.schema) << c.name;
  }
}

TEST(ProviderStateFile, AbsentAndUnreadable) {
  Scratch home;
  auto absent = read_provider_state(product_descriptor(), home.path());
  // A missing file is an ordinary outcome and not an error, which lets a command run in a home
  // that was never set up.
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->kind, LoadedProviderState::Kind::absent);

  // A directory or a FIFO in its place cannot be read; the FIFO must not
  // block the reader. Neither is ever a state: recovery moves it aside.
  for (bool fifo : {false, true}) {
    Scratch other;
    fifo ? other.fifo(kStateFile) : other.mkdir(kStateFile);
    auto loaded = read_provider_state(product_descriptor(), other.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, ErrorCode::state_unavailable);
    // Both refusals name the recovery command, but for different reasons: the directory shows the
    // system's own error text, while the FIFO is turned away for its file type.
    EXPECT_EQ(loaded.error().rendered(),
              "cannot read " + other.at(kStateFile) + (fifo ? ": not a regular file" : ": Is a directory") +
                  "; recover-operation --target " + other.path() +
                  " --json moves it aside into the backup archive, and the command can then be run again");
  }
}

TEST(ProviderStateFile, OptionalMembersDecodeAsNone) {
  Scratch home;
  home.write(kStateFile, state_text([](auto& o) {
               o.erase("setup_version");
               o.set("bundle_digest", nullptr);
             }));
  auto loaded = read_provider_state(product_descriptor(), home.path());
  ASSERT_TRUE(loaded);
  // The presence of a decoded state is asserted first, because the checks below dereference it.
  ASSERT_TRUE(loaded->current_state());
  EXPECT_FALSE(loaded->current_state()->setup_version);
  EXPECT_FALSE(loaded->current_state()->bundle_digest);
  // The repeated reference is still there twice after decoding.
  EXPECT_EQ(loaded->current_state()->component_refs, (std::vector<std::string>{"skill:a", "skill:a"}));
}

TEST(ProviderStateFile, RecordedPathRefusals) {
  struct Case {
    std::vector<std::string> written;
    // Goes into native_ownership, the namespaces that the written paths must lie in.
    std::vector<std::string> owned;
    std::optional<std::string> backup_ref;
    std::string message;  // empty: accepted
  };
  const std::string bad = "invalid relative path in a durable record: ";
  // Only components that are exactly "." or ".." are refused, so "skills/.a./..b" passes.
  // Ownership is matched by whole components: "skillsx/a" is not inside "skills" although the text
  // starts alike. For "sessions/a" the message names "sessions", since the undeclared namespace is
  // the fault and not the path in it. A backup reference takes twelve digits, so the one with
  // eleven is refused.
  const std::vector<Case> cases = {
      {{""}, {"skills"}, {}, bad + R"("")"},
      {{"/skills/a"}, {"skills"}, {}, bad + R"("/skills/a")"},
      {{"skills/"}, {"skills"}, {}, bad + R"("skills/")"},
      {{"skills//a"}, {"skills"}, {}, bad + R"("skills//a")"},
      {{"skills/./a"}, {"skills"}, {}, bad + R"("skills/./a")"},
      {{"skills/../a"}, {"skills"}, {}, bad + R"("skills/../a")"},
      {{"skills\\a"}, {"skills"}, {}, bad + R"("skills\\a")"},
      {{"skills/.a./..b"}, {"skills"}, {}, ""},
      // With a bad written path and a bad namespace, the written path is named.
      {{"skills/../x"}, {"../y"}, {}, bad + R"("skills/../x")"},
      {{"skills/a"}, {"."}, {}, bad + R"(".")"},
      {{"skills/a"}, {"skills"}, "slot-000000000012", ""},
      {{"skills/a"}, {"skills"}, "slot-00000000012", R"("slot-00000000012" is not a backup reference)"},
      // Outside input stays within the provider's surface: nothing outside
      // the owned namespaces, and no namespace the product does not declare.
      {{".tolo-setup-system/journal.json"}, {"skills"}, {}, bad + R"(".tolo-setup-system/journal.json")"},
      {{"auth.json"}, {"skills"}, {}, bad + R"("auth.json")"},
      {{"AGENTS.md"}, {"skills"}, {}, bad + R"("AGENTS.md")"},
      {{"skillsx/a"}, {"skills"}, {}, bad + R"("skillsx/a")"},
      {{"sessions/a"}, {"skills", "sessions"}, {}, bad + R"("sessions")"},
      {{"AGENTS.md", "themes/dark.json"}, {"AGENTS.md", "themes"}, {}, ""},
  };
  for (const auto& c : cases) {
    Scratch home;
    ProviderState s = sample_state();
    s.written_paths = c.written;
    s.native_ownership = c.owned;
    s.backup_ref = c.backup_ref;
    // The record is encoded and stored directly, without write_provider_state, so that the bad
    // values reach the reader whatever the writer would do with them.
    home.write(kStateFile, json::to_compact(encode_provider_state(s)));
    auto loaded = read_provider_state(product_descriptor(), home.path());
    if (c.message.empty()) {
      EXPECT_TRUE(loaded) << c.written[0] << ": " << loaded.error().display();
      continue;
    }
    ASSERT_FALSE(loaded) << c.written[0];
    // The record decodes but its content breaks a rule, hence a different code from an unreadable
    // file. The full text is compared below, so it also shows that no recovery command is offered
    // here.
    EXPECT_EQ(loaded.error().code, ErrorCode::integrity_mismatch) << c.written[0];
    EXPECT_EQ(loaded.error().rendered(), c.message);
  }
}

TEST(ProviderStateFile, WritesCanonicalJsonAndReadsItBack) {
  Scratch home;
  ProviderState s = sample_state();
  ASSERT_TRUE(write_provider_state(product_descriptor(), s, home.path()));
  const std::string d = kDigest;
  // Member names are sorted and unset fields are written as null, but the lists keep the order and
  // repeats they were given. state_schema and protocol_version appear although sample_state does
  // not set them. A new or renamed field changes this text and with it the state digest.
  const std::string expected =
      R"({"artifact_digest":null,"backup_ref":"slot-000000000001","bundle_digest":null,"bundle_format":null,)"
      R"("canonical_target":"/t","component_refs":["skill:a","skill:a"],"drift_state":"local_drift",)"
      R"("harness_id":"tolo","native_ownership":["AGENTS.md","skills"],"operation_id":"op-1",)"
      R"("previous_verified_identity":null,"projection_profile_digest":null,"protocol_version":3,)"
      R"("provider_build_digest":")" + d + R"(","provider_id":"tolo-setup-system","provider_plan_digest":null,)"
      R"("provider_release_digest":null,"provider_version":"0.0.94","setup_definition_digest":null,)"
      R"("setup_stable_id":"starter","setup_version":null,"setup_version_passport_digest":null,"state_schema":4,)"
      R"("target_identity_digest":")" + d + R"(","target_precondition_digest":")" + d +
      R"(","written_paths":["skills/a/SKILL.md","AGENTS.md"]})";
  EXPECT_EQ(home.read(kStateFile), expected);

  auto loaded = read_provider_state(product_descriptor(), home.path());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->current_state());
  EXPECT_EQ(*loaded->current_state(), s);
  // The digest is taken over the exact bytes of the file, so two files with equal content but
  // different formatting would have different digests.
  EXPECT_EQ(loaded->state_digest, sha256_prefixed_hex(expected));
}

// The state `s` read back from a file in `home` that also holds `member`
// with the JSON text `text` (none when empty), as an earlier build wrote
// it; the record itself must read as `s`.
LoadedProviderState read_with_member(const Scratch& home, const ProviderState& s, std::string_view member,
                                     const std::string& text, const char* name) {
  std::string state = json::to_compact(encode_provider_state(s));
  // Inserts the member just before the closing brace: {"a":1} with member m and text {} becomes
  // {"a":1,"m":{}}. The leading comma is valid because the encoded record is never empty.
  if (!text.empty()) state.insert(state.size() - 1, fmt::format(R"(,"{}":{})", member, text));
  home.write(kStateFile, state);
  auto loaded = read_provider_state(product_descriptor(), home.path());
  EXPECT_TRUE(loaded && loaded->current_state()) << name;
  // Fatal assertions need a function returning void, so the failure is reported above and a
  // default state is returned in its place.
  if (!loaded || !loaded->current_state()) return {};
  EXPECT_EQ(*loaded->current_state(), s) << name;
  return std::move(*loaded);
}

// An earlier build kept the digests inside the state file: they are still
// what proves the written paths, read for those paths only, anything else
// there passed over without making the record unreadable; a digest record
// beside such a file is never consulted.
TEST(ProviderStateFile, DigestsAnEarlierBuildKeptInside) {
  const std::string d = kDigest;
  const ProviderState s = sample_state();
  struct Case {
    const char* name;
    std::string_view member;
    std::string text;  // the member's JSON text; empty: none
    // The expected digests: first those of whole files by path, then those of single keys by path
    // and key.
    WrittenDigestSet read;
  };
  // Bad pieces are dropped one at a time and not treated as errors. In the third case notes.md is
  // not among the written paths and the value for AGENTS.md is a number, so both go and an empty
  // set remains. The last case does the same one level deeper, where a path must hold an object
  // and each key a text.
  const Case cases[] = {
      {"none", kWrittenDigestsMember, "", {}},
      {"each written path", kWrittenDigestsMember,
       R"({"AGENTS.md":")" + d + R"(","skills/a/SKILL.md":")" + d + R"("})",
       {{{"AGENTS.md", d}, {"skills/a/SKILL.md", d}}, {}}},
      {"a path not written and a value not a text", kWrittenDigestsMember,
       R"({"notes.md":")" + d + R"(","AGENTS.md":1})", {}},
      {"not an object", kWrittenDigestsMember, R"(["AGENTS.md"])", {}},
      {"each key of a written path", kWrittenKeyDigestsMember,
       R"({"AGENTS.md":{"a":")" + d + R"(","b":")" + d + R"("}})", {{}, {{"AGENTS.md", {{"a", d}, {"b", d}}}}}},
      {"a path not written, a key's value not a text, a path's not an object", kWrittenKeyDigestsMember,
       R"({"notes.md":{"a":")" + d + R"("},"AGENTS.md":{"a":1},"skills/a/SKILL.md":")" + d + R"("})", {}},
  };
  for (const Case& c : cases) {
    Scratch home;
    // A record that would prove something else, were it consulted.
    home.write(".tolo-setup-system/written-digests.json",
               encode_written_digests_record(home.path(), {{{"AGENTS.md", d}}, {}}));
    const LoadedProviderState loaded = read_with_member(home, s, c.member, c.text, c.name);
    // Having the member at all is what counts, even when nothing usable is in it. A malformed
    // member is therefore still told apart from a file without one.
    EXPECT_EQ(loaded.kept_inside.has_value(), !c.text.empty()) << c.name;
    auto read = read_written_digests(product_descriptor(), home.path(), loaded);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(*read, c.read) << c.name;
  }
}

// The digests written with the state stand in the control directory's
// record, which names the state file's bytes: read back for the written
// paths only, and beside any other state file (one rewritten since, by this
// build or an earlier one) they prove nothing.
TEST(ProviderStateFile, DigestRecordGoesWithItsStateFile) {
  const std::string d = kDigest;
  const HarnessDescriptor& descriptor = product_descriptor();
  ProviderState s = sample_state();
  // notes.md is given a digest but is not one of the sample's written paths, so it must be
  // filtered out when read; `proven` is the same set without it.
  const WrittenDigestSet written{{{"AGENTS.md", d}, {"notes.md", d}}, {{"AGENTS.md", {{"a", d}}}}};
  const WrittenDigestSet proven{{{"AGENTS.md", d}}, {{"AGENTS.md", {{"a", d}}}}};
  Scratch home;
  // Loads the state file afresh on each call, so every check sees what is on disk at that moment.
  // It returns a value, so failures are reported with EXPECT and end in an empty set.
  const auto digests_read = [&]() -> WrittenDigestSet {
    auto loaded = read_provider_state(descriptor, home.path());
    EXPECT_TRUE(loaded);
    if (!loaded) return {};
    auto read = read_written_digests(descriptor, home.path(), *loaded);
    EXPECT_TRUE(read) << read.error().display();
    return read ? *read : WrittenDigestSet{};
  };
  ASSERT_TRUE(write_provider_state(descriptor, s, home.path(), written));
  // The plural is searched for because names such as "bundle_digest" do belong in the state file.
  EXPECT_EQ(home.read(kStateFile).find("digests"), std::string::npos);
  EXPECT_EQ(digests_read(), proven);

  s.operation_id = "op-2";
  // Replaces the state file without touching the digest record, which still names the bytes of the
  // "op-1" state. The paths are the same in both, yet the old digests must no longer count.
  home.write(kStateFile, json::to_compact(encode_provider_state(s)));
  EXPECT_EQ(digests_read(), WrittenDigestSet{}) << "a state file written since";
  // Leaving out the digests must not keep the earlier ones alive for the new state.
  ASSERT_TRUE(write_provider_state(descriptor, s, home.path()));
  EXPECT_EQ(digests_read(), WrittenDigestSet{}) << "written again with none";
  // Writing state and digests together makes them match again, so the earlier mismatch leaves
  // nothing lasting behind.
  ASSERT_TRUE(write_provider_state(descriptor, s, home.path(), written));
  EXPECT_EQ(digests_read(), proven);
  // An empty, broken or wrongly shaped record counts as no proof and is not an error, so a damaged
  // record cannot block a command. The next test has the opposite outcome for something that is
  // not a file at all.
  for (const char* text : {"", "{", R"({"state_file":1})", "[]"}) {
    home.write(".tolo-setup-system/written-digests.json", text);
    EXPECT_EQ(digests_read(), WrittenDigestSet{}) << "a record that does not read: " << text;
  }
  ::unlink((home.path() + "/.tolo-setup-system/written-digests.json").c_str());
  EXPECT_EQ(digests_read(), WrittenDigestSet{}) << "none";
}

// What stands in the record's place that is no file refuses the readers,
// naming it and the recovery that moves it aside (which looks at it without
// opening it), kept as proof of damage; nothing is read through a link.
TEST(ProviderStateFile, DigestRecordInTheWay) {
  const HarnessDescriptor& descriptor = product_descriptor();
  const std::string record = ".tolo-setup-system/written-digests.json";
  // What is put in the record's place: a directory, a FIFO, and a link to a regular file.
  const std::function<void(const Scratch&)> entries[] = {
      [&](const Scratch& home) { home.mkdir(record); },
      [&](const Scratch& home) { home.fifo(record); },
      [&](const Scratch& home) {
        // The linked file is a valid record for this very state file, so following the link would
        // yield a digest for AGENTS.md. The refusal therefore comes from the link and not from bad
        // content.
        home.write("elsewhere.json", encode_written_digests_record(home.read(kStateFile), {{{"AGENTS.md", kDigest}}, {}}));
        home.symlink(home.path() + "/elsewhere.json", record);
      },
  };
  // Runs parallel to `entries`. The empty text for the link means that the start of its message is
  // not compared, though its ending is.
  const std::string why[] = {" is a directory", " is not a regular file", ""};
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    Scratch home;
    // The state has to be written first, since the link case builds its record from the state
    // file's bytes. Any record at that path is then removed to make room for the entry.
    ASSERT_TRUE(write_provider_state(descriptor, sample_state(), home.path()));
    ::unlink((home.path() + "/" + record).c_str());
    entries[i](home);
    auto loaded = read_provider_state(descriptor, home.path());
    // The state file is untouched and must still load; the refusal belongs to the digests alone.
    ASSERT_TRUE(loaded);
    auto read = read_written_digests(descriptor, home.path(), *loaded);
    ASSERT_FALSE(read) << i;
    EXPECT_TRUE(proves_damage(read.error())) << i;
    const std::string path = home.path() + "/" + record;
    if (!why[i].empty()) {
      EXPECT_TRUE(read.error().rendered().starts_with(path + why[i])) << read.error().rendered();
    }
    EXPECT_TRUE(read.error().rendered().ends_with("; recover-operation --target " + home.path() +
                                               " --json moves it aside into the backup archive, and the command "
                                               "can then be run again"))
        << read.error().rendered();
  }
}

// Each record is read once for the command that holds them, however often
// what it hands them to asks.
TEST(ProviderStateFile, RecordsReadOncePerCommand) {
  const HarnessDescriptor& descriptor = product_descriptor();
  Scratch home;
  const WrittenDigestSet written{{{"AGENTS.md", kDigest}}, {}};
  ASSERT_TRUE(write_provider_state(descriptor, sample_state(), home.path(), written));
  ProviderRecords records(descriptor, home.path());
  // Asked for before state(), although digests can be judged only against a loaded state. This
  // call therefore has to read both files.
  auto digests = records.digests();
  ASSERT_TRUE(digests);
  EXPECT_EQ(**digests, written);
  ::unlink((home.path() + "/" + std::string(kStateFile)).c_str());
  ::unlink((home.path() + "/.tolo-setup-system/written-digests.json").c_str());
  // This is the first call to state(), made after both files are gone. It can succeed only because
  // digests() already loaded the state and kept it.
  auto state = records.state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->kind, LoadedProviderState::Kind::current);
  // The second request must return the held set. A new read would find no record and give an empty
  // one.
  EXPECT_EQ(**records.digests(), written);
}

// Every message of the agent home model, one situation each: paths plain,
// and in quoted form only the values refused for their form (a durable
// path, a backup reference, a manifest's id and its directory's name).
TEST(HomeMessages, ExactTexts) {
  const HarnessDescriptor& d = product_descriptor();
  Scratch s;
  // Begins with a slash so that it can be appended to a home's name, both for writing the file and
  // for building the expected text.
  const std::string state = std::string("/") + std::string(kStateFile);
  auto home_with_state = [&](std::string_view name, const std::string& content) {
    s.write(std::string(name) + state, content);
    return s.at(name);
  };
  const std::string unreadable = s.at("unreadable");
  // The advice that ends each message about a state file that cannot be used, with the home as its
  // target.
  const auto moves_aside = [](const std::string& home) {
    return "; recover-operation --target " + home +
           " --json moves it aside into the backup archive, and the command can then be run again";
  };
  // Makes a directory where the state file belongs, so reading it fails with "Is a directory".
  s.mkdir("unreadable" + state);
  const std::string not_json = home_with_state("not-json", "{");
  const std::string no_schema = home_with_state("no-schema", "[]");
  const std::string mismatched = home_with_state("mismatched", R"({"state_schema":4})");
  // Schema 3 loads without an error, so the refusal expected for this home comes from the later
  // step that needs the recorded paths.
  const std::string older = home_with_state("older", R"({"state_schema":3})");
  const std::string bad_path =
      home_with_state("bad-path", state_text([](auto& o) { o.set("written_paths", json::Array{"a/../b"}); }));
  const std::string bad_ref =
      home_with_state("bad-ref", state_text([](auto& o) { o.set("backup_ref", "slot-1"); }));

  const std::string fields = s.at("fields");
  // The value is a bare text, where a record holds a list of keys or an object with a "keys"
  // member.
  s.write("fields/.tolo-setup-system/written-fields.json", R"({"settings.json":"model"})");
  const std::string merge = s.at("merge");
  // The expected position follows from this text: "n" can only begin null, and the "o" at column 2
  // breaks it.
  s.write("merge/settings.json", "not json");
  const std::string withdraw = s.at("withdraw");
  s.mkdir("withdraw");
  // A genuine write comes first, so that settings.json is recorded before its content is replaced.
  // The replacement [1] is valid JSON but no object, so there are no members to withdraw one by
  // one.
  auto declared = write_declared_file(d, withdraw, "settings.json", R"({"model":"x"})", true);
  ASSERT_TRUE(declared) << declared.error().display();
  s.write("withdraw/settings.json", "[1]");
  s.write("surface/AGENTS.md", "\xff");
  // Two well-formed marker pairs. Each would do alone, but together they leave open which region
  // is meant, and the file is refused.
  const std::string two_regions = ":::begin-qarn\n:::end-qarn\n:::begin-qarn\n:::end-qarn\n";
  s.write("ambiguous/AGENTS.md", two_regions);

  // Each catalog below has one setup, "a", spoiled in a different way: no manifest, one that ends
  // early, a wrong schema, an id unlike its directory, and a valid manifest with no home tree
  // beside it.
  s.mkdir("catalogs/unread/a");
  s.write("catalogs/unparsed/a/setup.json", "{");
  s.write("catalogs/schema/a/setup.json", R"({"schema_version":2,"id":"a","description":"d"})");
  // The id contains a quotation mark to show that the message escapes it: b"c is printed as
  // "b\"c".
  s.write("catalogs/named/a/setup.json", R"({"schema_version":1,"id":"b\"c","description":"d"})");
  s.write("catalogs/homeless/a/setup.json", R"({"schema_version":1,"id":"a","description":"d"})");
  // A plain file where the built-in catalog would be unpacked, so creating the directory fails
  // with "File exists".
  s.write("not-a-directory", "x");
  auto load = [&](std::string_view name) { return shown(load_setup_catalog(SetupCatalog{s.at(name), {}})); };

  s.write("foreign/config.yml", "x");
  s.write("foreign/models.yml", "x");
  s.mkdir("snapshots/linked");
  // "dir" is never created, so this link and the one at snapshots/link dangle. Both are still
  // reported as links, which shows that the link itself is examined and not its target.
  s.symlink(s.at("dir"), "snapshots/linked/skills");
  s.fifo("snapshots/special/skills/f");
  s.write("snapshots/odd/skills/\xff", "x");
  s.write("snapshots/grown/skills/a.md", "x");
  // Must be captured before b.md is added below; the extra file is what makes the later inventory
  // check fail.
  auto grown = capture_native_snapshot(s.at("snapshots/grown"), {"skills"}, {});
  ASSERT_TRUE(grown) << grown.error().display();
  s.write("snapshots/grown/skills/b.md", "x");
  s.symlink(s.at("dir"), "snapshots/link");

  const AgentRelease& current = d.release_catalog->current;
  // Pairs a call with its full text, error code included. The calls are stored and run only in the
  // loop below, after all the homes above are laid out, while the expected texts are built here
  // from the scratch paths. Changing a message in the home code means changing its row here, as
  // nothing is matched loosely.
  const std::vector<std::pair<std::function<std::string()>, std::string>> rows = {
      {[&] { return shown(read_provider_state(d, unreadable)); },
       "state_unavailable: cannot read " + unreadable + state + ": Is a directory; recover-operation --target " +
           unreadable + " --json moves it aside into the backup archive, and the command can then be run again"},
      {[&] { return shown(read_provider_state(d, not_json)); },
       "state_unavailable: " + not_json + state + " does not parse as JSON" + moves_aside(not_json)},
      {[&] { return shown(read_provider_state(d, no_schema)); },
       "state_unavailable: " + no_schema + state + " declares no state_schema" + moves_aside(no_schema)},
      {[&] { return shown(read_provider_state(d, mismatched)); },
       "state_unavailable: " + mismatched + state + " is schema 4 but does not match it" + moves_aside(mismatched)},
      {[&] { return shown(read_provider_state(d, bad_path)); },
       "integrity_mismatch: invalid relative path in a durable record: \"a/../b\""},
      {[&] { return shown(read_provider_state(d, bad_ref)); }, "integrity_mismatch: \"slot-1\" is not a backup reference"},
      {[] { return shown(check_durable_relative_path("a\\b")); },
       "integrity_mismatch: invalid relative path in a durable record: \"a\\\\b\""},
      {[&] { return shown(load_recorded_written_paths(d, older, std::nullopt)); },
       "unsupported_operation: an operation acts on the files this provider recorded writing, and " + older +
           " holds a state file written before this build recorded them. Refused rather than widened to AGENTS.md, "
           "SYSTEM.md, APPEND_SYSTEM.md, settings.json, skills, extensions, prompts, themes whole. Reinstall to "
           "establish a record, or point --target at this product's own configuration home."},
      {[&] { return shown(read_written_fields(d, fields)); },
       "provider_unavailable: cannot parse " + fields + "/.tolo-setup-system/written-fields.json"},
      {[&] { return shown(write_declared_file(d, merge, "settings.json", "{}", true)); },
       "provider_unavailable: " + merge + "/settings.json does not parse as JSON; refused rather than overwriting it "
       "whole; it stops parsing: expected ident at line 1 column 2, so its members cannot be merged until the file "
       "is mended"},
      {[&] { return shown(withdraw_written_path(d, withdraw, "settings.json", true)); },
       "provider_unavailable: " + withdraw + "/settings.json does not parse as a JSON object; refused rather than "
       "removing it whole"},
      {[&] { return shown(write_declared_file(d, s.at("declared"), "AGENTS.md", "\xff", true)); },
       "provider_unavailable: instruction surface " + s.at("declared/AGENTS.md") +
           " is not UTF-8: invalid UTF-8 sequence at byte 0"},
      {[&] { return shown(write_declared_file(d, s.at("declared"), "AGENTS.md", two_regions, true)); },
       "provider_unavailable: instruction surface " + s.at("declared/AGENTS.md") + " has ambiguous markers"},
      {[&] { return shown(read_instruction_surface(s.at("surface/AGENTS.md"))); },
       "provider_unavailable: cannot read instruction surface " + s.at("surface/AGENTS.md") +
           ": the file is not valid UTF-8"},
      {[&] { return shown(read_instruction_surface(s.at("ambiguous/AGENTS.md"))); },
       "provider_unavailable: instruction surface " + s.at("ambiguous/AGENTS.md") + " has ambiguous markers"},
      {[&] { return instruction_reread_error(s.at("x/AGENTS.md"), "gone").display(); },
       "provider_unavailable: cannot re-read instruction surface " + s.at("x/AGENTS.md") + ": gone"},
      {[&] { return shown(prepare_patch_instruction_region(d, s.path(), std::nullopt)); },
       "unsupported_operation: patch_instruction_region needs --instruction-section with marked bytes"},
      {[&] { return shown(prepare_patch_instruction_region(d, s.path(), "no markers")); },
       "unsupported_operation: instruction_section needs exactly one ordered :::begin-qarn and :::end-qarn pair"},
      {[&] { return shown(merge_contribution("settings.yaml", std::nullopt, std::nullopt, {})); },
       "stale: forward configuration requires the original bound plan and unchanged owned state"},
      {[&] { return load("catalogs/unread"); },
       "provider_unavailable: cannot read " + s.at("catalogs/unread/a/setup.json") + ": No such file or directory"},
      {[&] { return load("catalogs/unparsed"); },
       "provider_unavailable: " + s.at("catalogs/unparsed/a/setup.json") +
           " does not parse: EOF while parsing an object at line 1 column 1"},
      {[&] { return load("catalogs/schema"); },
       "provider_unavailable: " + s.at("catalogs/schema/a/setup.json") + " is schema 2 and this build writes 1"},
      {[&] { return load("catalogs/named"); },
       "provider_unavailable: " + s.at("catalogs/named/a/setup.json") + " declares id \"b\\\"c\" but sits in \"a\""},
      {[&] { return load("catalogs/homeless"); },
       "provider_unavailable: " + s.at("catalogs/homeless/a") + " has no home tree"},
      {[&] { return shown(list_catalog_tree(s.at("missing"))); },
       "provider_unavailable: cannot list " + s.at("missing") + ": No such file or directory"},
      {[&] { return shown(locate_setup_catalog(d, CatalogSearch{{}, {}, {}, s.at("not-a-directory")})); },
       "provider_unavailable: no setup catalog was found; point TOLO_SETUP_SYSTEM_SETUP_CATALOG at one, or run "
       "from a tree that ships setups/; the compiled-in catalog could not be unpacked: " +
           s.at("not-a-directory") + ": File exists"},
      {[&] { return shown(select_release_version(*d.release_catalog, "1.2")); },
       "unsupported_operation: this build names tolo 1.2.0 and 1.0.0; it cannot install 1.2, and installing one it "
       "does name instead would be answering a question nobody asked"},
      {[&] { return shown(find_release_build(current, "linux", "riscv64")); },
       "unsupported_architecture: tolo publishes no build for linux/riscv64; it publishes linux/arm64, "
       "linux/x86_64, macos/arm64, macos/x86_64, windows/arm64, windows/x86_64"},
      {[&] { return shown(find_release_build(current, "freebsd", "x86_64")); },
       "unsupported_platform: tolo publishes no build for freebsd/x86_64; it publishes linux/arm64, "
       "linux/x86_64, macos/arm64, macos/x86_64, windows/arm64, windows/x86_64"},
      {[&] { return shown(detect_foreign_home(d, LoadedProviderState{}, s.at("foreign"), std::nullopt)); },
       "unsupported_native_surface: " + s.at("foreign") +
           " holds config.yml and models.yml and none of Tolo Coding Agent's own files, which is what Brightfork's "
           "configuration home looks like. Brightfork keeps its configuration in ~/.bfk/agent; this program "
           "configures Tolo Coding Agent in ~/.tolo/agent. Nothing has been changed. Name the target you meant."},
      {[] { return invalid_native_capture_error(json::DecodeError{"missing field `roots`", 0}).display(); },
       "stale: invalid native capture binding"},
      {[&] { return shown(capture_native_snapshot(s.at("snapshots/linked"), {"skills"}, {})); },
       "integrity_mismatch: native snapshot refuses symbolic links"},
      {[&] { return shown(capture_native_snapshot(s.at("snapshots/special"), {"skills"}, {})); },
       "integrity_mismatch: native snapshot refuses unsupported entry skills/f"},
      {[&] { return shown(capture_native_snapshot(s.at("snapshots/odd"), {"skills"}, {})); },
       "integrity_mismatch: native snapshot member name is not UTF-8"},
      {[&] { return shown(capture_native_snapshot(s.path(), {"../x"}, {})); },
       "integrity_mismatch: invalid relative path in a durable record: \"../x\""},
      {[&] { return shown(check_snapshot_inventory(*grown, s.at("snapshots/grown"))); },
       "integrity_mismatch: native snapshot inventory does not match"},
      {[&] { return shown(set_snapshot_member_permissions(s.at("snapshots/link"), 0644)); },
       "integrity_mismatch: " + s.at("snapshots/link") + " is a symbolic link and is not chmodded"},
      {[&] { return shown(set_snapshot_member_permissions(s.at("missing"), 0644)); },
       "state_unavailable: cannot access native snapshot member " + s.at("missing")},
  };
  // The rows have no names, so the index, counted from 0, identifies the one that failed. A
  // mismatch does not stop the rows after it.
  for (std::size_t row = 0; row < rows.size(); ++row) EXPECT_EQ(rows[row].first(), rows[row].second) << "row " << row;
}

}  // namespace
}  // namespace tolo
