// Records as the program wrote them (or, for the catalog, as it ships):
// each reads back and writes again to the same bytes, so that its table
// describes every member, its order and how an absent one is written.

#include <gtest/gtest.h>

#include "home/native/native_capture.hpp"
#include "home/native/native_snapshot.hpp"
#include "home/provider_state/provider_state.hpp"
#include "home/setup_catalog/setup_manifest.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "storage/digest/digest.hpp"
#include "support/scratch.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

// Reads text as JSON for the decoders below. The check is EXPECT rather than ASSERT because ASSERT
// returns without a value and so can't stand in a function that returns one. Text that does not
// parse is printed and fails the test, and the caller gets a default json::Value, so its own
// decode still runs and reports in turn.
json::Value parsed(std::string_view text) {
  auto value = json::read(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

TEST(StoredRecords, ProviderStateFile) {
  // The raw strings are joined by the compiler into one line, with no white space between members.
  // Member names stand in alphabetical order, while the arrays keep an order of their own: in
  // native_ownership SYSTEM.md comes before APPEND_SYSTEM.md. Two members are null, so the encoder
  // has to write an absent digest as null and not leave the member out.
  const std::string file =
      R"({"artifact_digest":"sha256:2377c3cffccaef5f0ea65b1d44aee27b3b842891ed875d2b95e1f4bc16d18291",)"
      R"("backup_ref":"slot-000000000002",)"
      R"("bundle_digest":"sha256:03cbe0d6f76687c1a2cdb299c185238dba61297c57660478201452b86b4e32a1",)"
      R"("bundle_format":"qarn-bundle/2","canonical_target":"/tmp/records1-capture/work/target",)"
      R"("component_refs":["demo-skill"],"drift_state":"clean","harness_id":"tolo",)"
      R"("native_ownership":["AGENTS.md","SYSTEM.md","APPEND_SYSTEM.md","settings.json","skills","extensions",)"
      R"("prompts","themes"],"operation_id":"op-2",)"
      R"("previous_verified_identity":"sha256:d71fe1d64732a608c55505613a2d548712d61552613ab19ab5bed1a9a2e49de6",)"
      R"("projection_profile_digest":"sha256:b5e3d81b674dafe99bdd314466dfbc0442127a3bc3e366dbe981ce3be9412c50",)"
      R"("protocol_version":3,)"
      R"("provider_build_digest":"sha256:7aa753dc7e5b066cd7daba162e1a7001eb20936e4dee04cd55edf452644114c8",)"
      R"("provider_id":"tolo-setup-system",)"
      R"("provider_plan_digest":"sha256:559028fe5e638ed8a987013d290dd4f11f4b2b09a03afd29fd2bee31fd62ac14",)"
      R"("provider_release_digest":"sha256:7777777777777777777777777777777777777777777777777777777777777777",)"
      R"("provider_version":"0.0.94","setup_definition_digest":null,"setup_stable_id":"01JBUNDLEPASSPORT0000000000",)"
      R"("setup_version":"1.0.0","setup_version_passport_digest":null,"state_schema":4,)"
      R"("target_identity_digest":"sha256:541343735e83528b9ea99451944adf01e0c83dfcaf26d15856b311bd88e68894",)"
      R"("target_precondition_digest":"sha256:d71fe1d64732a608c55505613a2d548712d61552613ab19ab5bed1a9a2e49de6",)"
      R"("written_paths":["settings.json","skills/b.md"]})";
  auto state = decode_provider_state(parsed(file));
  ASSERT_TRUE(state) << state.error().message;
  // Comparing the whole text catches a member the decoder passes over, since it would then be
  // missing from what the encoder writes.
  EXPECT_EQ(canonical_json(encode_provider_state(*state)), file);
}

// A native snapshot as a backup slot's record holds it, canonical like the
// digest that binds it.
TEST(StoredRecords, NativeSnapshot) {
  // Permissions are decimal because JSON has no octal numbers: 420 is 0644, 493 is 0755 and 384 is
  // 0600. The entries with a null digest, skills and skills/mine, are the ones that have other
  // entries beneath them; a digest stands only beside the three files.
  const std::string snapshot =
      R"({"entries":{"keybindings.json":{"digest":)"
      R"("sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","permissions":420},)"
      R"("settings.json":{"digest":"sha256:2cda3c482935dd19a0bf4ad73247b4723c5c89d9d0205bdcb96a2a651bd50eac",)"
      R"("permissions":420},"skills":{"digest":null,"permissions":493},)"
      R"("skills/mine":{"digest":null,"permissions":493},)"
      R"("skills/mine/notes.md":{"digest":"sha256:fcbc800db3f1867000b852f1ce0044b8f1584f76ade1ed6e65189824f95c3cda",)"
      R"("permissions":384}},"excluded":[".tolo-setup-system","auth.json","mcp-auth.json","sessions","trust.json"],)"
      R"("roots":["AGENTS.md","AGENTS.override.md","APPEND_SYSTEM.md","SYSTEM.md","extensions","git",)"
      R"("keybindings.json","models.json","npm","prompts","settings.json","skills","themes"]})";
  auto decoded = native_snapshot_from_json(parsed(snapshot));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(canonical_json(native_snapshot_to_json(*decoded)), snapshot);
}

// The member a restore plan binds, in the plan's own member order.
TEST(StoredRecords, NativeCapture) {
  // These members are not alphabetical: base_root comes first and current_digest after excluded.
  // The comparison therefore goes through json::to_compact, which has to keep the order the
  // serializer adds them in, and not through canonical_json as in the two tests above.
  const std::string capture =
      R"({"base_root":"target","roots":["AGENTS.md","AGENTS.override.md","APPEND_SYSTEM.md","SYSTEM.md",)"
      R"("extensions","git","keybindings.json","models.json","npm","prompts","settings.json","skills","themes"],)"
      R"("excluded":[".tolo-setup-system","auth.json","mcp-auth.json","sessions","trust.json"],)"
      R"("current_digest":"sha256:7e2476cfe1fb7fc2b0fec8062c856bf3997801b70810da640121aa89e164d67f",)"
      R"("restore_digest":"sha256:54d6860f0c2ef7081310cdfb404d7eb4b7982550042079a32e140f1de26e3902"})";
  auto decoded = deserialize_native_capture(parsed(capture));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(json::to_compact(serialize_native_capture(*decoded)), capture);
}

// The written-fields record and the kept entries beside it, read from a
// target and stored into another.
TEST(StoredRecords, WrittenFieldsAndKeptEntries) {
  // Both paths are relative to a target's root, so the same two names serve for the target read
  // from and the one stored into.
  constexpr std::string_view kRecord = ".tolo-setup-system/written-fields.json";
  constexpr std::string_view kKept = ".tolo-setup-system/written-fields-kept.json";
  const std::string record = R"({"settings.json":["model"]})";
  // An earlier value is held as JSON text inside a string: the escaped form stands for the six
  // characters "mine", quotes included, which is what settings.json would hold for model.
  const std::string kept =
      R"({"record":"sha256:28052377744cb79c162c4876237ff326800f95ab2bff07d05fff97ed99700c4e",)"
      R"("kept":{"settings.json":{"earlier_values":{"model":"\"mine\""},"existed_before":true}}})";
  const HarnessDescriptor& d = product_descriptor();
  test::Scratch from;
  from.write(kRecord, record);
  from.write(kKept, kept);
  auto read = read_written_fields(d, from.path());
  ASSERT_TRUE(read) << read.error().display();
  // The record alone names just the file and its key, so existed_before being true shows that the
  // kept entries were read and joined to it.
  ASSERT_TRUE(read->at("settings.json").existed_before);
  test::Scratch to;
  // The second target starts with the bare directory and neither file, so the bytes compared below
  // can only have come from store_written_fields.
  to.mkdir(".tolo-setup-system");
  ASSERT_TRUE(store_written_fields(d, to.path(), *read));
  EXPECT_EQ(to.read(kRecord), record);
  EXPECT_EQ(to.read(kKept), kept);
}

TEST(StoredRecords, CatalogSetupManifest) {
  // Laid out over lines with two-space indentation, its members in an order that is not
  // alphabetical, so both the layout and the order are under test. The raw string ends with a
  // newline after the closing brace.
  const std::string manifest = R"({
  "schema_version": 1,
  "id": "minimal",
  "description": "Instructions plus the same project-trust posture as the other standard setups, and no extra tools, prompts or skills: a clean state to return to.",
  "sources": [
    "https://docs.vessant-works.dev/tolo/settings"
  ],
  "setup_stable_id": "setup_01JJ6Q929S8QKAR14TPM7G6T4C",
  "setup_version": "1.2",
  "setup_passport_digest": "sha256:c0cbd3b9f13ca447bc0eab0e9d91cc61e76ebe549fc681740d95b51af7224758",
  "component_refs": [
    {
      "stable_id": "component_01JJVAEE808VME05B3MWJ37HHA",
      "version": "1.0.1",
      "passport_digest": "sha256:6041b7836c363b8829eab8ac5eba1c07890bfdaf24f30eb01fad1e90edd115b5",
      "adaptation_id": "adaptation_e9912db93f344053bdf3ea8bd6ced1b9efb5b7bbc61716839d5087de89251f5e"
    }
  ]
}
)";
  auto decoded = parse_setup_manifest(manifest);
  ASSERT_TRUE(decoded) << decoded.error().display();
  std::string written;
  json::write_pretty(setup_manifest_to_json(*decoded), written);
  // write_pretty ends at the closing brace, so the manifest's final newline is added here before
  // the comparison.
  EXPECT_EQ(written + "\n", manifest);
}

}  // namespace
}  // namespace tolo
