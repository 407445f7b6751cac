/*
 * Pins down the JSON texts that the forward records are written as, and which texts their readers
 * accept. Most tests build a record in memory, compare its encoding with a literal text and decode
 * it again, then hand the reader slightly altered texts that it must refuse. Context, observation
 * and completed-row readers take a json::Value that parse() has already produced. Admission,
 * change metadata and journal readers take the raw text, so they can also judge its size, repeated
 * members and anything after the closing brace. The tests share only a constant digest and small
 * builders, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "forward/records/change_records.hpp"
#include "forward/records/context_records.hpp"
#include "forward/records/journal_text.hpp"
#include "forward/store/identity_pair.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo::forward {
namespace {

// Has the shape of a prefixed SHA-256 digest, 7 characters of prefix and 64 hex digits, without
// being computed from any content here.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// A text that is not JSON fails the test here but does not stop it. That matters for the refusal
// loops: without this check a typing error in a bad case would pass as a refusal by the decoder
// under test.
json::Value parse(std::string_view text) {
  auto value = json::read(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

Observation observed(ParentMap parents, std::optional<Stamp> file) {
  Observation o;
  o.parents = std::move(parents);
  o.file = std::move(file);
  return o;
}

// Only the mode varies between callers. The default 0644 appears as 420 in the expected texts,
// because JSON has no octal numbers: 6*64 + 4*8 + 4 = 420.
Stamp stamp(std::uint32_t mode = 0644) { return Stamp{Identity{8, 9}, kDigest, 12, mode}; }

TEST(ContextRecords, WritesTheFixedForms) {
  Context context;
  // The paths are given in reverse order on purpose. The expected text has settings.json first, so
  // paths come out sorted, while the keys under one path keep the order given, "z" before "a".
  context.written_fields = {{"themes/t.toml", {"z", "a"}}, {"settings.json", {"model"}}};
  context.ledger_before = observed({{".tolo-setup-system", Identity{1, 2}}}, std::nullopt);
  context.state_before = observed({}, stamp());
  context.applied.setup_id = "s";
  context.applied.written_paths = {"AGENTS.md"};
  // Compares the whole text, so member order counts. Optional members of applied that are unset
  // are written as null rather than left out, whereas created_hosts, empty at this point, does not
  // appear at all.
  EXPECT_EQ(json::to_compact(context_to_json(context)),
            R"({"written_fields":{"settings.json":["model"],"themes/t.toml":["z","a"]},)"
            R"("ledger_before":{"parents":{".tolo-setup-system":[1,2]},"file":null},)"
            R"("state_before":{"parents":{},"file":{"identity":[8,9],"digest":")" + kDigest +
                R"(","length":12,"mode":420}},)"
                R"("applied":{"setup_id":"s","setup_definition_digest":null,"setup_version":null,)"
                R"("setup_version_passport_digest":null,"written_paths":["AGENTS.md"],"bundle_format":null,)"
                R"("bundle_digest":null,"artifact_digest":null,"component_refs":[]}})");

  // Read back, the text is written again byte for byte.
  auto decoded = context_from_json(context_to_json(context));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(json::to_compact(context_to_json(*decoded)), json::to_compact(context_to_json(context)));

  // The hosts carried on from an earlier operation, written only when there
  // are any, and read back.
  context.created_hosts = {{"settings.json", kDigest}};
  // The same context as above with one host added, so any difference in the text comes from
  // created_hosts alone.
  const std::string carried = json::to_compact(context_to_json(context));
  // The leading "]}" closes component_refs and applied, which places created_hosts after applied
  // as the last member of the context.
  EXPECT_TRUE(carried.ends_with(R"(]},"created_hosts":{"settings.json":")" + kDigest + R"("}})")) << carried;
  decoded = context_from_json(parse(carried));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->created_hosts, context.created_hosts);
}

TEST(ContextRecords, ReadsStrictly) {
  // Leaves out every member of applied that may be null. The two lists stay: a case below drops
  // component_refs and is refused.
  const std::string applied = R"({"written_paths":[],"component_refs":[]})";
  const std::string empty_observation = R"({"parents":{}})";
  // Holds both observations fixed and varies only the written fields and applied, so each case
  // differs from an accepted text in one place.
  const auto context_text = [&](std::string fields, std::string applied_text) {
    return R"({"written_fields":)" + fields + R"(,"ledger_before":)" + empty_observation + R"(,"state_before":)" +
           empty_observation + R"(,"applied":)" + applied_text + "}";
  };
  // Members in any order, missing optional members and the array form.
  auto reordered = context_from_json(parse(context_text(R"({"b":["1"],"a":[]})", applied)));
  ASSERT_TRUE(reordered.has_value());
  // The first 36 characters are exactly the written_fields member with the opening brace. The
  // input had "b" before "a", and writing it again puts "a" first.
  EXPECT_EQ(json::to_compact(context_to_json(*reordered)).substr(0, 36), R"({"written_fields":{"a":[],"b":["1"]})");
  EXPECT_FALSE(reordered->ledger_before.file.has_value());
  // In the array form position stands for the name: written_fields, ledger_before, state_before,
  // applied.
  EXPECT_TRUE(context_from_json(parse("[{}," + empty_observation + "," + empty_observation + "," + applied + "]")));
  // Nine positions in the order the object form is written, so the two lists fall fifth
  // (written_paths) and ninth (component_refs).
  EXPECT_TRUE(applied_from_json(parse(R"([null,null,null,null,[],null,null,null,[]])")));
  // The length is 2^64 - 1, the largest unsigned 64-bit value; reading it through a signed integer
  // or a double would lose it. Mode 511 is 0777.
  EXPECT_TRUE(stamp_from_json(parse(R"({"identity":[1,2],"digest":"x","length":18446744073709551615,"mode":511})")));

  // All of these are well-formed JSON, so the refusal has to come from the shape. The added member
  // is refused for its unknown name, not for being a fifth one, since created_hosts is accepted in
  // that place.
  for (const std::string& text : {
           context_text("{}", "null"),                                                   // applied never null
           "[{}," + empty_observation + "," + empty_observation + "]",                    // three elements
           context_text("{}", applied).insert(1, R"("extra":1,)"),                        // a fifth member
           context_text("{}", R"({"written_paths":[]})"),                                 // component_refs missing
           std::string("{}"),                                                             // a completed row's context
       })
    EXPECT_FALSE(context_from_json(parse(text))) << text;
  // Numbers are held to their exact type: 4294967296 is 2^32, one more than a 32-bit mode can
  // hold, a length may not be negative, and 1.0 is refused although its value is whole. An
  // identity is a pair, so three numbers are refused too.
  for (const char* text : {R"({"parents":{},"path":"a"})", R"({"parents":null})", R"({"parents":{"a":[1,2,3]}})",
                           R"({"parents":{},"file":{"identity":[1,2],"digest":"x","length":1,"mode":4294967296}})",
                           R"({"parents":{},"file":{"identity":[1,2],"digest":"x","length":-1,"mode":1}})",
                           R"({"parents":{},"file":{"identity":[1,2],"digest":"x","length":1.0,"mode":1}})",
                           R"({"parents":{},"file":{"identity":[1,2],"digest":7,"length":1,"mode":1}})"})
    EXPECT_FALSE(observation_from_json(parse(text))) << text;
}

TEST(ContextRecords, ACompletedRowKeepsTheLedgerItLeft) {
  const OwnedKeys ledger = {{"themes/t.toml", {"z", "a"}}, {"settings.json", {"model"}}};
  const json::Value kept = completed_context_to_json(ledger);
  EXPECT_EQ(json::to_compact(kept), R"({"written_fields":{"settings.json":["model"],"themes/t.toml":["z","a"]}})");
  auto decoded = completed_ledger_from_json(kept);
  // Two layers are checked: the outer one says the text could be read, the inner one that the row
  // kept a ledger.
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  EXPECT_EQ(**decoded, ledger);
  // "{}" keeps nothing; members a later build may add are passed over.
  EXPECT_FALSE(completed_ledger_from_json(parse("{}"))->has_value());
  // An empty written_fields is a ledger that owns nothing, which is a different answer from "{}",
  // where no ledger was kept.
  EXPECT_EQ(completed_ledger_from_json(parse(R"({"written_fields":{},"later":1})")).value(), OwnedKeys{});
  for (const char* text : {"[]", R"({"written_fields":[]})", R"({"written_fields":{"a":"k"}})"})
    EXPECT_FALSE(completed_ledger_from_json(parse(text))) << text;
}

TEST(ContextRecords, ACompletedRowKeepsTheBundleItAppliedWhereThereWasOne) {
  Applied applied;
  applied.bundle_format = "f";
  applied.bundle_digest = "d";
  // The unset artifact_digest is written as null inside the bundle, while an Applied with no
  // bundle values, as below, leaves out the whole member.
  const json::Value kept = completed_context_to_json({}, applied);
  EXPECT_EQ(json::to_compact(kept),
            R"({"written_fields":{},"bundle":{"bundle_format":"f","bundle_digest":"d","artifact_digest":null}})");
  EXPECT_EQ(completed_bundle_from_json(kept).value(), (CompletedBundle{"f", "d", std::nullopt}));
  EXPECT_EQ(completed_ledger_from_json(kept).value(), OwnedKeys{});
  // A row without it (no bundle, or kept by an earlier build) reads as none.
  EXPECT_EQ(json::to_compact(completed_context_to_json({}, Applied{})), R"({"written_fields":{}})");
  // The outer value() shows that the row was read; the nullopt inside it says that it has no
  // bundle.
  EXPECT_EQ(completed_bundle_from_json(parse(R"({"written_fields":{}})")).value(), std::nullopt);
  // Leaving the member out means no bundle, but a null in its place is refused, so the two are not
  // interchangeable here.
  for (const char* text : {R"({"bundle":null})", R"({"bundle":[]})", R"({"bundle":{"bundle_digest":7}})"})
    EXPECT_FALSE(completed_bundle_from_json(parse(text))) << text;
}

TEST(ContextRecords, ACompletedRowNamesTheHostsItMade) {
  const OwnedKeys ledger = {{"settings.json", {"model"}}, {"themes/t.toml", {"agent"}}};
  const CreatedHosts made = {{"themes/t.toml", "sha256:" + std::string(64, 'e')}};
  // The empty Applied in the middle keeps the bundle member out, so created_hosts follows
  // written_fields directly.
  const json::Value kept = completed_context_to_json(ledger, {}, made);
  EXPECT_EQ(json::to_compact(kept), R"({"written_fields":{"settings.json":["model"],"themes/t.toml":["agent"]},)"
                                    R"("created_hosts":{"themes/t.toml":"sha256:)" +
                                        std::string(64, 'e') + R"("}})");
  // Reads the ledger and the hosts in one pass, where completed_ledger_from_json gives the ledger
  // alone.
  auto decoded = completed_record_from_json(kept);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->written_fields, ledger);
  EXPECT_EQ(decoded->created_hosts, made);
  // A row an earlier build completed names none; one that names them in
  // another shape is refused.
  EXPECT_EQ(completed_record_from_json(parse(R"({"written_fields":{}})"))->created_hosts, CreatedHosts{});
  // As with the bundle, a missing member is fine but null is not. Each host must map to a digest
  // string, so the number 1 is refused.
  for (const char* text : {R"({"written_fields":{},"created_hosts":null})", R"({"written_fields":{},"created_hosts":[]})",
                           R"({"written_fields":{},"created_hosts":{"a":1}})"})
    EXPECT_FALSE(completed_record_from_json(parse(text))) << text;
}

TEST(ContextRecords, ObservationsAreEqualOnlyInEveryIdentityAndStamp) {
  const Observation base = observed({{"a", Identity{1, 2}}}, stamp());
  EXPECT_TRUE(observations_equal(base, observed({{"a", Identity{1, 2}}}, stamp())));
  // Identity, digest and length agree here; the mode alone, 0600 against 0644, makes the
  // observations differ.
  EXPECT_FALSE(observations_equal(base, observed({{"a", Identity{1, 2}}}, stamp(0600))));
  // One more parent is enough for inequality, even though the parent they share has the same
  // identity.
  EXPECT_FALSE(observations_equal(base, observed({{"a", Identity{1, 2}}, {"a/b", Identity{1, 3}}}, stamp())));
  EXPECT_FALSE(observations_equal(base, observed({{"a", Identity{1, 2}}}, std::nullopt)));
}

TEST(ChangeRecords, AdmissionTextsAreExactAndReadStrictly) {
  const Admission admission{"op-1", kDigest, "install", kDigest, std::nullopt};
  const std::string text = *admission_to_json(admission);
  EXPECT_EQ(text, R"({"operation_id":"op-1","plan_digest":")" + kDigest +
                      R"(","operation":"install","target_precondition_digest":")" + kDigest +
                      R"(","target_scope":null})");
  EXPECT_EQ(*admission_from_json(text), admission);
  // A missing scope reads like null.
  std::string without_scope = text;
  // The 20 characters removed are the whole of the searched text with its leading comma, so the
  // closing brace stays and the text is still valid JSON.
  without_scope.replace(without_scope.find(R"(,"target_scope":null)"), 20, "");
  EXPECT_EQ(*admission_from_json(without_scope), admission);
  EXPECT_EQ(*admission_from_json(R"(["op-1",")" + kDigest + R"(","install",")" + kDigest + R"(","user_root"])"),
            (Admission{"op-1", kDigest, "install", kDigest, "user_root"}));

  // Position 1 is just after the opening brace, so the inserted member comes first. In the second
  // text the false plan_digest therefore precedes the real one.
  std::string sixth = text;
  sixth.insert(1, R"("extra":null,)");
  std::string twice = text;
  twice.insert(1, R"("plan_digest":"x",)");
  // Besides the unknown and the repeated member, a second value after the first and an array that
  // ends too early are refused.
  for (const std::string& bad : {sixth, twice, text + "{}", std::string("[\"op-1\"]")})
    EXPECT_FALSE(admission_from_json(bad)) << bad;
  // The same repeated member read as a generic value keeps its last value.
  EXPECT_EQ(decode_bounded_json(twice)->find("plan_digest")->as_string(), kDigest);

  // The size bound holds at exactly 8 MiB.
  const std::string padded = text + std::string(target_file_limits::max_record_bytes - text.size(), ' ');
  // The padding is white space that JSON allows, so only the size decides: the spaces count
  // towards the bound, and one more of them is refused.
  EXPECT_TRUE(admission_from_json(padded));
  EXPECT_FALSE(admission_from_json(padded + " "));
}

TEST(ChangeRecords, MetadataCarriesTheAfterImage) {
  const Observation before = observed({{"a", Identity{1, 2}}, {"a/b", Identity{1, 3}}}, std::nullopt);
  const DesiredFile image = *make_desired_file("hello", 0600);
  // The after-image is described, not stored: digest, length and mode as an array. For "hello" at
  // 0600 that gives 5 and 384, since 6*64 = 384.
  const std::string text = *encode_change_metadata("a/b/c.json", before, &image);
  EXPECT_EQ(text, R"({"path":"a/b/c.json","before":{"parents":{"a":[1,2],"a/b":[1,3]},"file":null},"after":[")"
                  "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824" R"(",5,384]})");
  // White space after the value is accepted; a second value there is not, as the last bad case
  // shows.
  auto decoded = decode_change_metadata(text + " \n");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->path, "a/b/c.json");
  EXPECT_TRUE(observations_equal(decoded->before, before));
  EXPECT_EQ(decoded->after, (AfterImage{sha256_prefixed_hex("hello"), 5, 0600}));

  // A null image pointer stands for a removal and is written as "after":null.
  const std::string removal = *encode_change_metadata("x", observed({}, std::nullopt), nullptr);
  EXPECT_EQ(removal, R"({"path":"x","before":{"parents":{},"file":null},"after":null})");
  // A missing after reads like null, and so as a removal.
  EXPECT_FALSE(decode_change_metadata(R"({"path":"x","before":{"parents":{}}})")->after.has_value());
  // A key repeated inside parents keeps its last value; a repeated member of
  // before does not.
  EXPECT_EQ(decode_change_metadata(R"({"path":"x","before":{"parents":{"a":[1,2],"a":[3,4]}}})")->before.parents.at("a"),
            (Identity{3, 4}));
  for (const char* bad : {R"({"path":"x","before":{"parents":{},"file":null,"file":null}})",
                          R"({"path":"x","before":{"parents":{}},"after":["d",1]})",
                          R"({"path":"x","before":{"parents":{}},"after":["d",1,4294967296]})",
                          R"({"path":"x","before":{"parents":{}}} {})"})
    EXPECT_FALSE(decode_change_metadata(bad)) << bad;
}

TEST(JournalText, AcceptsExactlyTheWritersForm) {
  const std::string exact = R"({"schema_version":1,"phase":"prepared","operation_id":"op-1","operation":"install",)"
                            R"("plan_digest":"p","target_precondition_digest":"t","backup_ref":null})";
  auto journal = decode_journal_text(exact);
  ASSERT_TRUE(journal.has_value());
  // The journal text has no target_scope member, and that equals an admission without a scope; the
  // next check shows that a scope of user_root makes the two differ.
  EXPECT_TRUE(journals_equal(*journal, expected_journal(Admission{"op-1", "p", "install", "t", std::nullopt})));
  EXPECT_FALSE(journals_equal(*journal, expected_journal(Admission{"op-1", "p", "install", "t", "user_root"})));
  // Members in another order, with white space between them.
  EXPECT_TRUE(decode_journal_text(R"({ "backup_ref" : null, "target_precondition_digest":"t","plan_digest":"p",)"
                                  R"("operation":"install","operation_id":"op-1","phase":"prepared","schema_version":1 })"));

  // Works on a copy, so the edits do not add up. The searched text must occur in the exact form:
  // otherwise find gives npos and replace throws.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = exact;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Stricter than the admission reader: target_scope may not be present even as null, and
  // backup_ref may not be left out although its value is null. The last case is valid text padded
  // to one byte over the limit.
  for (const std::string& bad : {
           with(R"("backup_ref":null)", R"("backup_ref":null,"target_scope":null)"),
           with(R"(,"backup_ref":null)", ""),
           with(R"("backup_ref":null)", R"("backup_ref":null,"extra":1)"),
           with(R"("phase":"prepared")", R"("phase":{"prepared":null})"),
           with(R"("schema_version":1)", R"("schema_version":2)"),
           exact + std::string(target_file_limits::max_journal_bytes + 1 - exact.size(), ' '),
       })
    EXPECT_FALSE(decode_journal_text(bad)) << bad;
  // Padded to exactly the limit, the same text is still accepted.
  EXPECT_TRUE(decode_journal_text(exact + std::string(target_file_limits::max_journal_bytes - exact.size(), ' ')));
}

TEST(StoredTexts, NestingStopsAt128Levels) {
  // A depth of 3 gives "[[[]]]".
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_FALSE(admission_from_json(nested(128)));
  EXPECT_FALSE(decode_change_metadata(nested(128)));
  EXPECT_FALSE(decode_journal_text(nested(128)));
  // Uses the generic reader because bare nested arrays have the shape of none of the records
  // above. 127 levels pass, so 128 is the first depth refused.
  EXPECT_TRUE(decode_bounded_json(nested(127)));
}

}  // namespace
}  // namespace tolo::forward
