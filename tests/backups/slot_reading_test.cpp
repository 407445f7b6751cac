/*
 * Exercises the reading side of the backup pool: parsing slot references, listing slot
 * directories, turning slot.json into a record, choosing and opening a slot for restore, and
 * telling what stands at a slot's name. The fixture tests share a scratch pool that is new for
 * each test and fill it with directories, links and JSON laid down by hand. Most record tests
 * start from the schema 1 object that record() builds and send it through write_slot to the
 * reader. Error texts are compared whole, so a changed wording in the library has to be changed
 * here as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "backups/backup_pool.hpp"
#include "model/backup_ref.hpp"
#include "backups/completed_slots.hpp"
#include "backups/restore_source.hpp"
#include "backups/slot_record.hpp"
#include "platform/json/writer.hpp"
#include "storage/digest/digest.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

namespace fs = std::filesystem;

// The pool is a "backups" directory one level below the mkdtemp directory. TearDown relies on that
// level, since it removes the pool's parent.
class SlotReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolo-slots-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl's own buffer, so the pool path can be built only after
    // this call.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    pool = tmpl + "/backups";
    fs::create_directories(pool);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the linked slots
  // that some tests create are no hazard here.
  void TearDown() override { fs::remove_all(fs::path(pool).parent_path()); }

  // The smallest record the reader accepts under schema 1, which carries no native_snapshot. Cases
  // change present members with set or erase and add new ones with push.
  static json::Object record(std::string_view ref) {
    json::Object r;
    r.push("schema_version", 1);
    r.push("backup_ref", ref);
    r.push("operation", "install");
    r.push("operation_id", "op");
    r.push("target_identity_digest", "sha256:" + std::string(64, '0'));
    r.push("setup_id", nullptr);
    r.push("setup_definition_digest", nullptr);
    r.push("previous_written_paths", json::Array{});
    return r;
  }

  // Takes raw text so that a test can also store malformed JSON. The temporary stream closes at
  // the end of its statement, so the record is on disk before a reader opens it.
  void write_slot(std::string_view dir, const std::string& content) const {
    fs::create_directories(pool + "/" + std::string(dir) + "/payload");
    std::ofstream(pool + "/" + std::string(dir) + "/slot.json") << content;
  }
  void write_slot(std::string_view dir, const json::Object& r) const { write_slot(dir, json::to_compact(r)); }

  std::string pool;
};

// A reference is "slot-" followed by exactly twelve decimal digits, and a refusal quotes the
// rejected text.
TEST(BackupRef, ParsesExactlyTheSlotForm) {
  EXPECT_EQ(*parse_backup_slot_ref("slot-000000000001"), "slot-000000000001");
  // Each string breaks the form in one way: too few digits, a letter, thirteen digits, an
  // upper-case prefix, a plus sign filling one of the twelve places, a trailing space, and nothing
  // at all.
  for (const char* bad : {"slot-1", "slot-00000000000a", "slot-0000000000001", "SLOT-000000000001",
                          "slot-+00000000001", "slot-000000000001 ", ""}) {
    auto r = parse_backup_slot_ref(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), fmt::format("integrity_mismatch: \"{}\" is not a backup reference", bad));
  }
  // The higher number sorts first, so 10 comes before 9. The completed slot listing shows the same
  // order.
  EXPECT_TRUE(backup_slot_order("slot-000000000010", "slot-000000000009"));
  // The number reader is laxer than the parser: a sign and a short number still give 12, while a
  // number too large to convert gives 0. A result of 0 therefore does not prove that the text was
  // a reference.
  EXPECT_EQ(backup_slot_number("slot-+12"), 12u);
  EXPECT_EQ(backup_slot_number("slot-99999999999999999999"), 0u);
}

// An entry is listed only if its name is a valid reference and it is a directory. A pool that does
// not exist gives an empty list, not an error.
TEST_F(SlotReadingTest, ListsSlotDirectoriesOnly) {
  EXPECT_TRUE(list_slot_directories(pool + "/absent")->empty());
  // These are real directories, so their names alone must keep them out.
  for (const char* name : {"slot-1", "slot-00000000000a", "SLOT-000000000001", "slot-000000000007.tmp", "incomplete"})
    fs::create_directories(pool + "/" + name);
  // Here the name is valid and only the file type rules the entry out.
  std::ofstream(pool + "/slot-000000000008") << "a file";
  fs::create_directories(pool + "/slot-000000000002");
  auto slots = list_slot_directories(pool);
  ASSERT_TRUE(slots);
  // The listing returns full paths, not bare slot names.
  EXPECT_EQ(*slots, std::vector<std::string>{pool + "/slot-000000000002"});
}

// Applies one edit at a time to a valid record, so a refusal can be traced to that edit.
TEST_F(SlotReadingTest, RecordRefusals) {
  // An empty message means that the record must be accepted.
  struct Case {
    std::string name;
    std::function<void(json::Object&)> edit;
    std::string message;  // after the slot.json path, or the whole display
  };
  // Doubles as a marker: a case holding this text gets the slot.json path put in front of it in
  // the loop, because the scratch directory's name differs on each run.
  const std::string parse = " does not parse as a backup record";
  // A snapshot without entries. It is enough to test how the schema version and the snapshot go
  // together: schema 1 must not have one and schema 2 must.
  auto snapshot = [] {
    json::Object s;
    s.push("roots", json::Array{"skills"});
    s.push("excluded", json::Array{});
    s.push("entries", json::Object{});
    return s;
  };
  // The cases fall into groups: an unknown member is tolerated, a malformed or missing member does
  // not parse, a schema and snapshot that do not fit give state_unavailable, and a bad path gives
  // integrity_mismatch.
  const std::vector<Case> cases = {
      {"extra member", [](auto& r) { r.push("later", 1); }, ""},
      {"ref slot-1", [](auto& r) { r.set("backup_ref", "slot-1"); }, parse},
      {"negative schema", [](auto& r) { r.set("schema_version", -1); }, parse},
      {"missing operation", [](auto& r) { r.erase("operation"); }, parse},
      {"schema 2 without snapshot", [](auto& r) { r.set("schema_version", 2); },
       "state_unavailable: backup schema 2 does not match a supported recovery record"},
      {"schema 1 with snapshot", [&](auto& r) { r.push("native_snapshot", snapshot()); },
       "state_unavailable: backup schema 1 does not match a supported recovery record"},
      {"schema 3", [](auto& r) { r.set("schema_version", 3); },
       "state_unavailable: backup schema 3 does not match a supported recovery record"},
      {"dot-dot path", [](auto& r) { r.set("previous_written_paths", json::Array{"skills/../x"}); },
       R"(integrity_mismatch: invalid relative path in a durable record: "skills/../x")"},
      {"absolute path", [](auto& r) { r.set("previous_written_paths", json::Array{"/skills"}); },
       R"(integrity_mismatch: invalid relative path in a durable record: "/skills")"},
      {"outside the namespaces", [](auto& r) { r.set("previous_written_paths", json::Array{"auth.json"}); },
       R"(integrity_mismatch: invalid relative path in a durable record: "auth.json")"},
      {"snapshot entry path", [&](auto& r) {
         json::Object s = snapshot();
         json::Object member;
         member.push("digest", nullptr);
         // JSON has no octal numbers, so modes are stored in decimal: 448 is 0700.
         member.push("permissions", 448);
         s.set("entries", json::Object{});
         // The path starts under the root "skills", so what is left to refuse is its "."
         // component.
         s.find("entries")->as_object().push("skills/./a", std::move(member));
         // Without schema 2 the record would pair schema 1 with a snapshot, which is itself
         // refused, and the path would not be what the case tests.
         r.set("schema_version", 2);
         r.push("native_snapshot", std::move(s));
       },
       R"(integrity_mismatch: invalid relative path in a durable record: "skills/./a")"},
  };
  // Every case uses the same slot name, so the directory is removed at the end of each round. A
  // read that wrongly succeeds ends the whole test, while a wrong message lets the remaining cases
  // run.
  for (const auto& c : cases) {
    const std::string ref = "slot-000000000001";
    json::Object r = record(ref);
    c.edit(r);
    write_slot(ref, r);
    auto read = read_slot_record(product_descriptor(), pool + "/" + ref);
    // The result has two layers: the outer one tells whether reading failed, the inner one whether
    // there was a record. Acceptance needs both.
    if (c.message.empty()) {
      EXPECT_TRUE(read && *read) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      std::string expected = c.message == parse ? "state_unavailable: " + pool + "/" + ref + "/slot.json" + parse : c.message;
      EXPECT_EQ(read.error().display(), expected) << c.name;
    }
    fs::remove_all(pool + "/" + ref);
  }

  // A slot.json that exists but cannot be read as a file is an error. It must not pass for a
  // missing record.
  fs::create_directories(pool + "/slot-000000000004/slot.json");
  auto dir = read_slot_record(product_descriptor(), pool + "/slot-000000000004");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().display(),
            "state_unavailable: cannot read " + pool + "/slot-000000000004/slot.json: Is a directory");
  fs::create_directories(pool + "/slot-000000000005");
  // With no slot.json the read succeeds and yields nullopt, which is how an incomplete slot
  // differs from a damaged one.
  EXPECT_EQ(*read_slot_record(product_descriptor(), pool + "/slot-000000000005"), std::nullopt);
}

// Slot records as changes wrote them: an owned-path slot carrying the
// provider state and written fields before a replace, and a native slot
// of an install. Read, then written again, each keeps every byte.
TEST_F(SlotReadingTest, RecordsAsChangesWroteThemAreWrittenBackWhole) {
  // The texts are in canonical form, with members sorted by key and no spaces between them,
  // because the comparison is byte for byte. A member added here has to go in its sorted place.
  // Permissions are decimal: 420 is 0644, 493 is 0755 and 384 is 0600.
  const std::pair<std::string, std::string> slots[] = {
      {"slot-000000000002",
       R"({"backup_ref":"slot-000000000002","operation":"replace","operation_id":"op-2",)"
       R"("previous_provider_state":{"artifact_digest":"sha256:9c2e04be54bbbca297b23a2d46d9e69eee91d73a4cac9546c13243a8b31a0086",)"
       R"("backup_ref":"slot-000000000001",)"
       R"("bundle_digest":"sha256:f81b7586e92a5c3d95074521f1a4d9ad6cc18ef965e3c7b1fb954bea0a1f45fe",)"
       R"("bundle_format":"qarn-bundle/2","canonical_target":"/tmp/records1-capture/work/target",)"
       R"("component_refs":["demo-skill"],"drift_state":"clean","harness_id":"tolo",)"
       R"("native_ownership":["AGENTS.md","SYSTEM.md","APPEND_SYSTEM.md","settings.json","skills","extensions",)"
       R"("prompts","themes"],"operation_id":"op-1","previous_verified_identity":null,)"
       R"("projection_profile_digest":"sha256:b5e3d81b674dafe99bdd314466dfbc0442127a3bc3e366dbe981ce3be9412c50",)"
       R"("protocol_version":3,)"
       R"("provider_build_digest":"sha256:7aa753dc7e5b066cd7daba162e1a7001eb20936e4dee04cd55edf452644114c8",)"
       R"("provider_id":"tolo-setup-system",)"
       R"("provider_plan_digest":"sha256:68facd8f2a4a159fc010a925d610ccf15368120d07845575b9928ddae1eda1aa",)"
       R"("provider_release_digest":"sha256:7777777777777777777777777777777777777777777777777777777777777777",)"
       R"("provider_version":"0.0.94","setup_definition_digest":null,)"
       R"("setup_stable_id":"01JBUNDLEPASSPORT0000000000","setup_version":"1.0.0",)"
       R"("setup_version_passport_digest":null,"state_schema":4,)"
       R"("target_identity_digest":"sha256:d71fe1d64732a608c55505613a2d548712d61552613ab19ab5bed1a9a2e49de6",)"
       R"("target_precondition_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("written_paths":["settings.json","skills/a.md"]},"previous_written_fields":{"settings.json":["model",)"
       R"("tabSize"]},"previous_written_fields_kept":{"settings.json":{"earlier_values":{"model":"\"mine\""},)"
       R"("existed_before":true}},"previous_written_paths":["settings.json","skills/a.md"],"schema_version":1,)"
       R"("setup_definition_digest":null,"setup_id":"01JBUNDLEPASSPORT0000000000",)"
       R"("target_identity_digest":"sha256:d71fe1d64732a608c55505613a2d548712d61552613ab19ab5bed1a9a2e49de6"})"},
      {"slot-000000000001",
       R"({"backup_ref":"slot-000000000001",)"
       R"("native_snapshot":{"entries":{"keybindings.json":{"digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",)"
       R"("permissions":420},)"
       R"("settings.json":{"digest":"sha256:2cda3c482935dd19a0bf4ad73247b4723c5c89d9d0205bdcb96a2a651bd50eac",)"
       R"("permissions":420},"skills":{"digest":null,"permissions":493},"skills/mine":{"digest":null,)"
       R"("permissions":493},)"
       R"("skills/mine/notes.md":{"digest":"sha256:fcbc800db3f1867000b852f1ce0044b8f1584f76ade1ed6e65189824f95c3cda",)"
       R"("permissions":384}},"excluded":[".tolo-setup-system","auth.json","mcp-auth.json","sessions",)"
       R"("trust.json"],"roots":["AGENTS.md","AGENTS.override.md","APPEND_SYSTEM.md","SYSTEM.md","extensions",)"
       R"("git","keybindings.json","models.json","npm","prompts","settings.json","skills","themes"]},)"
       R"("operation":"install","operation_id":"op-1","previous_written_fields":{},"previous_written_paths":[],)"
       R"("schema_version":2,"setup_definition_digest":null,"setup_id":null,)"
       R"("target_identity_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})"},
  };
  for (const auto& [ref, text] : slots) {
    SCOPED_TRACE(ref);
    write_slot(ref, text);
    auto read = read_slot_record(product_descriptor(), pool + "/" + ref);
    // On failure this prints "absent" for a slot without a record and the reader's own error
    // otherwise.
    ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().display());
    // A member that the record type drops, or a default that it adds, shows up here as a
    // difference in the text.
    EXPECT_EQ(canonical_json(slot_record_to_json(**read)), text);
  }
}

TEST_F(SlotReadingTest, CompletedSlotsAndRestoreSource) {
  // The slots are written as 2, 10, 3, so the expected order 10, 3, 2 cannot come from the order
  // of creation.
  write_slot("slot-000000000002", record("slot-000000000002"));
  write_slot("slot-000000000010", record("slot-000000000010"));
  write_slot("slot-000000000003", record("slot-000000000003"));
  fs::create_directories(pool + "/slot-000000000011/payload");  // incomplete
  auto slots = list_completed_slots(product_descriptor(), pool);
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_EQ((*slots)[0].backup_ref, "slot-000000000010");
  EXPECT_EQ((*slots)[2].backup_ref, "slot-000000000002");

  // Without a reference the highest completed slot is chosen. Slot 11 has a higher number but no
  // slot.json, so the choice falls on 10.
  EXPECT_EQ(select_restore_backup(product_descriptor(), pool, std::nullopt)->backup_ref, "slot-000000000010");
  auto incomplete = select_restore_backup(product_descriptor(), pool, "slot-000000000011");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().display(),
            "provider_unavailable: slot-000000000011 is not a completed backup of this target");
  EXPECT_EQ(*open_completed_slot_payload(product_descriptor(), pool, "slot-000000000003"), pool + "/slot-000000000003/payload");
  // Selecting and opening report the same incomplete slot differently: provider_unavailable from
  // selection, integrity_mismatch from opening.
  auto absent = open_completed_slot_payload(product_descriptor(), pool, "slot-000000000011");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(), "integrity_mismatch: backup slot-000000000011 is absent or incomplete");

  // A record that names another slot is neither selected nor opened by the
  // directory's name.
  write_slot("slot-000000000004", record("slot-000000000002"));
  auto selected = select_restore_backup(product_descriptor(), pool, "slot-000000000004");
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().display(),
            "provider_unavailable: slot-000000000004 is not a completed backup of this target");
  // Slot 4 does hold a readable record, so opening reports the mismatch and not an absent slot.
  auto opened = open_completed_slot_payload(product_descriptor(), pool, "slot-000000000004");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "integrity_mismatch: backup reference does not match its slot");

  // One corrupt record fails every listing.
  write_slot("slot-000000000005", std::string("{"));
  // Slot 11, which has no record, was merely skipped above. A record that is present but broken
  // stops the listing instead.
  auto corrupt = list_completed_slots(product_descriptor(), pool);
  ASSERT_FALSE(corrupt);
  // The target named in the advice is taken from the pool path, two levels up. For a pool at
  // /tmp/tolo-slots-ab12cd/backups that gives /tmp, hence the double parent_path.
  EXPECT_EQ(corrupt.error().display(), "state_unavailable: " + pool +
                                          "/slot-000000000005/slot.json does not parse as a backup record; run "
                                          "recover-operation --target " + fs::path(pool).parent_path().parent_path().string() +
                                          " --json to move the slot aside");
}

// What stands at a slot's name is seen without following a link: only a
// name the pool does not hold is absent; a link, whatever it leads to, and
// any other entry stand in the slot's place.
TEST_F(SlotReadingTest, WhatStandsAtASlotsName) {
  using Kind = SlotStanding::Kind;
  write_slot("slot-000000000001", record("slot-000000000001"));
  fs::create_directories(pool + "/slot-000000000002/payload");
  // The link leads to a completed slot and must still be reported as a link.
  fs::create_directory_symlink(pool + "/slot-000000000001", pool + "/slot-000000000003");
  // A check that follows links would take this dangling one for an absent slot.
  fs::create_symlink("nowhere", pool + "/slot-000000000004");
  std::ofstream(pool + "/slot-000000000005") << "{}";
  // Opening a FIFO for reading normally waits for a writer, so a lookup that simply opened the
  // entry could hang here.
  ASSERT_EQ(::mkfifo((pool + "/slot-000000000006").c_str(), 0600), 0);
  fs::create_directories(pool + "/slot-000000000007");
  fs::create_symlink(pool + "/slot-000000000001/slot.json", pool + "/slot-000000000007/slot.json");
  // The what text is empty for a completed or absent slot. Otherwise it is the phrase that
  // describes the entry.
  struct Case {
    const char* ref;
    Kind kind;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"slot-000000000001", Kind::completed, ""},
      {"slot-000000000002", Kind::replaced, "a directory that holds no slot.json"},
      {"slot-000000000003", Kind::linked, "a symbolic link to " + pool + "/slot-000000000001"},
      {"slot-000000000004", Kind::linked, "a symbolic link to nowhere"},
      {"slot-000000000005", Kind::replaced, "a file"},
      {"slot-000000000006", Kind::replaced, "a FIFO"},
      // The record's own reading judges a link in its place.
      {"slot-000000000007", Kind::completed, ""},
      {"slot-000000000008", Kind::absent, ""},
  };
  for (const auto& c : cases) {
    const SlotStanding seen = look_at_slot(pool, c.ref);
    // The path is filled in for every kind, even when nothing stands there.
    EXPECT_EQ(seen.path, pool + "/" + c.ref);
    EXPECT_EQ(seen.kind, c.kind) << c.ref;
    EXPECT_EQ(seen.what, c.what) << c.ref;
  }
  // A pool that is not there holds no slot; one that cannot be opened as a
  // directory shows nothing, and says why.
  EXPECT_EQ(look_at_slot(pool + "/absent", "slot-000000000001").kind, Kind::absent);
  // Slot 5 is a plain file, so using it as the pool fails. The kind is unseen and not absent, so a
  // caller cannot conclude that the slot does not exist.
  const SlotStanding unseen = look_at_slot(pool + "/slot-000000000005", "slot-000000000001");
  EXPECT_EQ(unseen.kind, Kind::unseen);
  EXPECT_EQ(unseen.what, pool + "/slot-000000000005: Not a directory");
}

}  // namespace
}  // namespace tolo
