// Records as the program wrote them, or as a bundle builder does: each
// reads back and writes again to the same bytes, so that its table
// describes every member, its order and how an absent one is written.

#include <gtest/gtest.h>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "provider-v3/src/bundle/manifest.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"

namespace tolo {
namespace {

// Plans as plan-operation wrote them, one of each kind of operation, so
// that between them every member a plan can hold appears.
TEST(StoredRecords, PlanArtifacts) {
  // Every plan of this build begins alike.
  const std::string head =
      R"({"format":"qarn-provider-plan/3","protocol_version":3,"provider_id":"tolo-setup-system",)"
      R"("provider_version":"0.0.94",)"
      R"("provider_build_digest":"sha256:7aa753dc7e5b066cd7daba162e1a7001eb20936e4dee04cd55edf452644114c8",)"
      R"("provider_release_digest":"sha256:7777777777777777777777777777777777777777777777777777777777777777",)";
  // Each pair is a label for failures and the full text of a plan. The comparison is byte for
  // byte, so a text must stay compact, with its members in the writer's order. Neighbouring raw
  // literals join without adding anything, which lets a line break fall even inside a JSON string.
  // In a raw literal \n stays a backslash and an n, so the instruction text also tests that the
  // writer escapes a line break again. The slashes in paths and URLs must come back unescaped.
  const std::pair<std::string, std::string> plans[] = {
      {"a remove leaving one file at the bundle's bytes",
       head +
       R"("operation_id":"op-4","operation":"remove","canonical_target":"/tmp/records1-capture/work/target",)"
       R"("expected_target_digest":"sha256:541343735e83528b9ea99451944adf01e0c83dfcaf26d15856b311bd88e68894",)"
       R"("projection_profile_digest":"sha256:b5e3d81b674dafe99bdd314466dfbc0442127a3bc3e366dbe981ce3be9412c50",)"
       R"("bundle":{"bundle_format":"qarn-bundle/2",)"
       R"("bundle_digest":"sha256:03117531c4730a948f1b0fbd8bba8d88a6ac2f62289b5c4729eb1f639d65cfe8",)"
       R"("artifact_digest":"sha256:4c453f9d85a2bf7499582c8f5adca5f7a4304480d0b35cda6d0f879d8712ecaf",)"
       R"("bundle_size":2155},"backup_ref":null,"restore_target_digest":null,"permission_profile":null,)"
       R"("platform":{"os":"linux","arch":"x86_64"},"expires_at":"2030-01-01T00:00:00.000Z",)"
       R"("end_state":[{"path":"settings.json","end_state":"removed"},{"path":"skills/b.md",)"
       R"("end_state":"final_bytes","member":"files/skills/b.md",)"
       R"("sha256":"sha256:f2c82decdd7181cf98945929a62598db7e6b477e11f6e0eb0ae97020eff151ad","byte_length":5}],)"
       R"("effects":["capture the current target before removing",)"
       R"("only the files this provider recorded writing go; anything else under the same root is left alone",)"
       R"("leave 1 declared files behind at the bytes the bundle carries","leave skills/b.md"]})"},
      {"a restore binding a native capture",
       head +
       R"("operation_id":"op-2","operation":"restore","canonical_target":"/tmp/records1-capture/work2/target",)"
       R"("expected_target_digest":"sha256:d71fe1d64732a608c55505613a2d548712d61552613ab19ab5bed1a9a2e49de6",)"
       R"("projection_profile_digest":"sha256:b5e3d81b674dafe99bdd314466dfbc0442127a3bc3e366dbe981ce3be9412c50",)"
       R"("bundle":null,"backup_ref":"slot-000000000001",)"
       R"("restore_target_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("native_capture":{"base_root":"target","roots":["AGENTS.md","AGENTS.override.md","APPEND_SYSTEM.md",)"
       R"("SYSTEM.md","extensions","git","keybindings.json","models.json","npm","prompts","settings.json",)"
       R"("skills","themes"],"excluded":[".tolo-setup-system","auth.json","mcp-auth.json","sessions",)"
       R"("trust.json"],)"
       R"("current_digest":"sha256:7e2476cfe1fb7fc2b0fec8062c856bf3997801b70810da640121aa89e164d67f",)"
       R"("restore_digest":"sha256:54d6860f0c2ef7081310cdfb404d7eb4b7982550042079a32e140f1de26e3902"},)"
       R"("permission_profile":null,"platform":{"os":"linux","arch":"x86_64"},)"
       R"("expires_at":"2030-01-01T00:00:00.000Z","effects":["capture the current target before restoring",)"
       R"("restore the target from slot-000000000001",)"
       R"("preserve complete native configuration under AGENTS.md, AGENTS.override.md, APPEND_SYSTEM.md, )"
       R"(SYSTEM.md, extensions, git, keybindings.json, models.json, npm, prompts, settings.json, skills, themes",)"
       R"("replace the complete captured surface, including later user additions and shared native files"]})"},
      {"a forward install",
       head +
       R"("operation_id":"forward","operation":"install","canonical_target":"/tmp/records1-capture/work3/target",)"
       R"("expected_target_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("projection_profile_digest":"sha256:b5e3d81b674dafe99bdd314466dfbc0442127a3bc3e366dbe981ce3be9412c50",)"
       R"("bundle":{"bundle_format":"qarn-bundle/2",)"
       R"("bundle_digest":"sha256:7e040a331cf6bc97929b6d460def3675daec78363cee7efa97cf94eb1585daff",)"
       R"("artifact_digest":"sha256:73836bccdf7389d4d013c2d8e932a30e0444d3bc8c5149280083a1a7e48a8f30",)"
       R"("bundle_size":2156},"backup_ref":null,"restore_target_digest":null,"recovery_mode":"forward",)"
       R"("permission_profile":null,"platform":{"os":"linux","arch":"x86_64"},)"
       R"("expires_at":"2030-01-01T00:00:00.000Z",)"
       R"("effects":["retain desired bytes until forward recovery completes; create no configuration backup",)"
       R"("only the files this provider recorded writing go; anything else under the same root is left alone",)"
       R"("write the 1 declared files over the entries this provider owns","write skills/a.md"]})"},
      {"an instruction region",
       head +
       R"("operation_id":"region","operation":"patch_instruction_region",)"
       R"("canonical_target":"/tmp/records1-capture/work3/target",)"
       R"("expected_target_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("projection_profile_digest":"sha256:b5e3d81b674dafe99bdd314466dfbc0442127a3bc3e366dbe981ce3be9412c50",)"
       R"("bundle":null,"backup_ref":null,"restore_target_digest":null,"permission_profile":null,)"
       R"("platform":{"os":"linux","arch":"x86_64"},"expires_at":"2030-01-01T00:00:00.000Z",)"
       R"("instruction_path":"AGENTS.md","instruction_text":":::begin-qarn\nbe kind\n:::end-qarn\n",)"
       R"("instruction_observed_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("instruction_observed_present":false,"effects":["patch instruction region at AGENTS.md"]})"},
      {"a scoped backup under a permission profile",
       head +
       R"("operation_id":"scoped","operation":"backup","canonical_target":"/tmp/records1-capture/work3/target",)"
       R"("expected_target_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("projection_profile_digest":"sha256:c5733216ea866904f63d3420811162b4f3ac7017136f447a9a17ff37c49dedf2",)"
       R"("bundle":null,"backup_ref":null,"restore_target_digest":null,"permission_profile":"default",)"
       R"("target_scope":"user_root","platform":{"os":"linux","arch":"x86_64"},)"
       R"("expires_at":"2030-01-01T00:00:00.000Z",)"
       R"("effects":["capture /tmp/records1-capture/work3/target into a new backup slot"]})"},
      {"a software install",
       head +
       R"("operation_id":"sw","operation":"software_install",)"
       R"("canonical_target":"/tmp/records1-capture/work3/target",)"
       R"("expected_target_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("projection_profile_digest":"sha256:b5e3d81b674dafe99bdd314466dfbc0442127a3bc3e366dbe981ce3be9412c50",)"
       R"("bundle":null,"backup_ref":null,"restore_target_digest":null,"permission_profile":null,)"
       R"("platform":{"os":"linux","arch":"x86_64"},"expires_at":"2030-01-01T00:00:00.000Z",)"
       R"("software_prefix":"/tmp/records1-capture/work3/prefix",)"
       R"("expected_software_digest":"sha256:36a6a2f407da1b9aa57be17cbfd7c3fa03b8d723f0bde16a85851c4eeadf1a63",)"
       R"("software_version":"1.2.0","software_artifacts":[{"platform":"linux/x86_64",)"
       R"("url":"https://releases.vessant-works.dev/vessant-works/tolo/releases/download/v1.2.0/tolo-linux-x64.tar.gz",)"
       R"("sha256":"sha256:a5a30df2f5df12918589b93757881b80f025de6c061b1fb51231dbb41cfe025d",)"
       R"("byte_length":42611136,"entry_point":"bin/tolo"}],)"
       R"("effects":["download )"
       R"(https://releases.vessant-works.dev/vessant-works/tolo/releases/download/v1.2.0/tolo-linux-x64.tar.gz )"
       R"((42611136 bytes) in the operation's own download phase",)"
       R"("check those bytes against sha256:a5a30df2f5df12918589b93757881b80f025de6c061b1fb51231dbb41cfe025d",)"
       R"("extract them into /tmp/records1-capture/work3/prefix/1.2.0, whose tolo/tolo is the program",)"
       R"("point /tmp/records1-capture/work3/prefix/bin/tolo at it"]})"},
  };
  // The six plans differ in what they set. The restore alone has values for backup_ref,
  // restore_target_digest and native_capture, the remove alone has end_state, and the forward
  // install alone has recovery_mode. The scoped backup alone sets target_scope and
  // permission_profile, and its projection_profile_digest differs from that of the other five. The
  // instruction and software members appear in one plan each. Dropping a plan would therefore
  // leave its members without a stored example.
  for (const auto& [name, text] : plans) {
    // The assertions below do not say which plan they are about, so the label is added to their
    // failures.
    SCOPED_TRACE(name);
    // The JSON result is dereferenced at once, so a stored text has to be valid JSON before
    // anything about plans is tested. The second step, from JSON to plan, returns a result of its
    // own and is the one that may report an error.
    auto plan = deserialize_plan_artifact(*json::read(text));
    // The next line dereferences the plan, so a failure ends the whole test and the plans after it
    // are not tried.
    ASSERT_TRUE(plan) << plan.error().message;
    // Text to plan and back must lose nothing and add nothing. A member the reader skipped would
    // be missing from the output, and an absent one filled with a default and then written would
    // appear as extra text. A null such as "bundle":null must also come back as null, while an
    // absent recovery_mode must stay absent. Changing the writer's order or its treatment of
    // absent members fails here, because plans already stored would no longer come back to the
    // same bytes.
    EXPECT_EQ(json::to_compact(serialize_plan_artifact(*plan)), text);
  }
}

// A bundle's manifest (with a contribution) and passport as the tests'
// bundle builder makes them, written compact; the program reads them and
// never writes one.
TEST(StoredRecords, BundleManifestAndPassport) {
  // The two files differ on purpose: settings.json has a contribution and skills/a.md has none, so
  // both ways of writing a file entry are covered. An absent contribution leaves its key out,
  // while host_digest inside the present one is written as null. The same two paths stand in
  // member_paths, managed_paths and files, in the same order. protocol_version is 1 here and 3 in
  // the plans above, so the two records do not share that number. As with the plans, the text has
  // to stay compact to compare equal.
  const std::string manifest =
      R"({"schema_version":1,"bundle_format":"qarn-bundle/2","protocol_version":1,"harness_id":"tolo",)"
      R"("projection_profile":{"profile_id":"tolo/native-files/2",)"
      R"("profile_digest":"sha256:b5e3d81b674dafe99bdd314466dfbc0442127a3bc3e366dbe981ce3be9412c50",)"
      R"("target_scope":"global"},"component_adaptations":[{"stable_id":"demo-skill","version":"1.0.0",)"
      R"("passport_digest":"sha256:92d551f404e043320165e18c570f77bdeabb117f043ad81ae1d93f9c66d7818d",)"
      R"("adaptation_id":"adaptation_92d551f404e043320165e18c570f77bdeabb117f043ad81ae1d93f9c66d7818d",)"
      R"("projection_artifact":{"digest":"sha256:92d551f404e043320165e18c570f77bdeabb117f043ad81ae1d93f9c66d7818d",)"
      R"("size_bytes":64},"provider_component_kind":"skill","projection_kind":"native_files",)"
      R"("member_paths":["settings.json","skills/a.md"]}],"builder_version":"bundlegen 1",)"
      R"("bundle_digest":"sha256:3115c89a15a999743b68532c2a5d12d1d579385bed6294bc649a640bf89e2243",)"
      R"("input_digest":"sha256:c96c6d5be8d08a12e7b5cdc1b207fa6b2430974c86803d8891675e76fd992c20",)"
      R"("conversion_report":{"complete":true,"entries":[{"stable_id":"demo-skill","component_type":"skill",)"
      R"("native_surface":"skills"}]},"managed_paths":["settings.json","skills/a.md"],)"
      R"("files":[{"path":"settings.json",)"
      R"("digest":"sha256:18eea532005374fa06577b85f8b5989f43c09ed6a2b039804c608b8aa5b192d3","byte_length":14,)"
      R"("mode":420,"owner":"demo-skill","kind":"file","contribution":{"parser_id":"json/1",)"
      R"("ownership_key":"model","host_digest":null}},{"path":"skills/a.md",)"
      R"("digest":"sha256:b6a98d9ce9a2d9149288fa3df42d377c3e42737afdcdaf714e33c0a100b51060","byte_length":6,)"
      R"("mode":420,"owner":"demo-skill","kind":"file"}]})";
  // Takes the text itself, unlike deserialize_plan_artifact, which is given JSON already parsed. A
  // syntax error would therefore come back through this result too.
  auto read = read_bundle_manifest(manifest);
  // Ends the test on a refusal, since the manifest is taken out of the result on the next line.
  ASSERT_TRUE(read) << read.error().display();
  // The result holds the manifest as one of its members, and that member is what is written back.
  // Equal text shows that nested parts such as projection_artifact and the conversion_report
  // entries are kept whole and in order, not just the top-level members.
  EXPECT_EQ(json::to_compact(bundle_manifest_to_json(read->manifest)), manifest);

  // A passport of two text members, with stable_id before version. The round trip below fixes that
  // order as well.
  const std::string passport = R"({"stable_id":"01JBUNDLEPASSPORT0000000000","version":"1.0.0"})";
  // This reader also starts from text, so the passport needs no separate JSON step.
  auto setup = parse_setup_passport(passport);
  ASSERT_TRUE(setup);
  // A third member written by default, or the two in the other order, would make the text differ.
  EXPECT_EQ(json::to_compact(setup_passport_to_json(*setup)), passport);
}

}  // namespace
}  // namespace tolo
