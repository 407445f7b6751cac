/*
 * Checks the JSON in which receipts, operation, installation and removal records, and outcomes are
 * kept. A sample is written, often compared with its exact text, then read back and compared with
 * the original. Refusals mostly start from valid text with one spot altered by replace_once, and
 * pass through expect_catch_all, which wants the same general error for each. Member order is part
 * of what is tested, and optional members appear only when they apply, so a change in a writer
 * shows up here. Several readers also take an array form, where the position of a value decides
 * its meaning.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "software/prefix/software_error.hpp"
#include "software/records/installation_record.hpp"
#include "software/records/operation_records.hpp"
#include "software/records/receipt.hpp"
#include "software/records/removal_record.hpp"

namespace tolo {
namespace {

// Well formed but the digest of nothing in particular; it serves wherever a record needs a digest
// that passes for one.
const std::string kRecordDigest = "sha256:" + std::string(64, 'a');

// The first entry, with the empty path, is the root of the tree itself. Directories carry an empty
// payload, and the file carries 64 hex digits without the "sha256:" that the two digests above
// have. The tests rely on these values in the JSON, where the mode 0755 appears as 493.
Receipt sample_receipt() {
  Receipt receipt;
  receipt.command = "tolo";
  receipt.version = "1.2.0";
  receipt.member = "tolo/tolo";
  receipt.artifact_sha256 = kRecordDigest;
  receipt.tree_digest = "sha256:" + std::string(64, 'b');
  receipt.entries = {{"", receipt::EntryKind::directory, 0755, ""},
                     {"tolo", receipt::EntryKind::directory, 0755, ""},
                     {"tolo/tolo", receipt::EntryKind::file, 0755, std::string(64, 'c')}};
  receipt.root_identity = Identity{1, 2};
  receipt.tree_identity = Identity{1, 3};
  return receipt;
}

// An installation record in phase preparing, as an install of `version`
// writes it first.
installation::Record sample_installation(std::string version) {
  installation::Record record;
  record.command = "tolo";
  record.version = std::move(version);
  record.member = "tolo/tolo";
  // Stage and quarantine share one ending but differ in their first word. The quarantine name
  // comes back without its leading dot as the last part of the set-aside paths expected further
  // down.
  record.stage = ".incoming-tolo-1-2-3";
  record.quarantine = ".replaced-tolo-1-2-3";
  record.root_identity = Identity{1, 2};
  record.artifact_sha256 = kRecordDigest;
  record.operation = operation::Binding{"op-1", kRecordDigest};
  return record;
}

// A removal record in phase prepared of 1.2.0, exposing nothing.
removal::Record sample_removal() {
  removal::Record record;
  record.command = "tolo";
  record.version = "1.2.0";
  record.quarantine = ".removing-tolo-1-2-0";
  record.root_identity = Identity{1, 2};
  // The receipt is for the same command and version as the record around it.
  record.receipt = sample_receipt();
  record.operation = operation::Binding{"op-1", kRecordDigest};
  return record;
}

// Leaves the two modes and the receipt trees unset, so that tests can add them and see what
// changes in the text. bin_was_absent has to be false for that, because a mode for a bin that was
// absent is refused.
operation::Record sample_intent() {
  operation::Record record;
  record.intent = Intent{operation::Binding{"op-1", kRecordDigest}, "tolo", "1.0.0", IntentKind::update};
  record.root_identity = Identity{7, 8};
  record.control = ".tolo-setup-system";
  record.member = "tolo/tolo";
  record.bin_was_absent = false;
  record.initial_digest = kRecordDigest;
  record.outside_digest = kRecordDigest;
  // The stage name is derived from the leaf, so the two agree here; a case below changes the leaf
  // alone and is refused.
  record.allocation = allocation::Binding{Identity{7, 9}, "prefix", allocation_stage_name("prefix")};
  return record;
}

// Changes the first occurrence only, which matters for text such as a mode that stands in several
// entries. A pattern that is not found fails the test, because an unchanged payload would prove
// nothing. The assertion leaves this helper, not the calling test, which goes on with the text as
// it was.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// Compares the displayed text with that of a newly made record error, so a decoder may not say
// which rule was broken. The payload is printed for that reason: it is what tells the failing
// cases apart.
template <typename Decode>
void expect_catch_all(Decode decode, const std::string& payload) {
  const auto decoded = decode(payload);
  ASSERT_FALSE(decoded) << payload;
  EXPECT_EQ(decoded.error().display(), make_software_record_error().display()) << payload;
}

TEST(SoftwareRecords, ReceiptReadsItsOwnFormsAndNothingElse) {
  const Receipt receipt = sample_receipt();
  const std::string text = write_receipt_json(receipt);
  // Sixty characters reach into the name of the fourth member, enough to pin the order of the
  // first ones.
  EXPECT_EQ(text.substr(0, 60), R"({"schema_version":1,"command":"tolo","version":"1.2.0","memb)");
  ASSERT_TRUE(load_receipt(text));
  EXPECT_EQ(*load_receipt(text), receipt);

  // The array form, entries and identities too, in declared order.
  const std::string array =
      R"([1,"tolo","1.2.0","tolo/tolo",")" + kRecordDigest + R"(",")" + receipt.tree_digest +
      R"(",[["","directory",493,""],["tolo","directory",493,""],["tolo/tolo","file",493,")" + std::string(64, 'c') +
      R"("]],[1,2],{"inode":3,"device":1,"other":0}])";
  // The two identities differ in form: one is [1,2], the other an object with its members reversed
  // and an unknown "other". That extra member is ignored inside an identity, while one in the
  // receipt itself is refused below.
  ASSERT_TRUE(load_receipt(array));
  EXPECT_EQ(*load_receipt(array), receipt);

  std::vector<std::string> refused;
  // Each pair makes one defect in text that has just been read successfully, so the refusal can be
  // put down to that defect.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("command":"tolo")", R"("command":"tolo","command":"tolo")"},  // repeated
           {R"("command":"tolo",)", ""},                                       // missing
           {R"("command":"tolo")", R"("command":"tolo","extra":1)"},           // unknown
           {R"("schema_version":1)", R"("schema_version":1.0)"},               // not an integer
           {R"("schema_version":1)", R"("schema_version":-1)"},
           {R"("kind":"file")", R"("kind":"link-ish")"},                       // entry kind
           {R"("mode":493,"payload":"")", R"("mode":493)"},                    // entry member missing
           {R"("device":1,"inode":2)", R"("device":1)"},                       // identity member missing
           {R"("version":"1.2.0")", R"("version":null)"}}) {
    std::string changed = text;
    replace_once(changed, from, to);
    refused.push_back(changed);
  }
  // The receipt itself is complete here; text left over after it is enough to refuse the whole.
  refused.push_back(text + " x");
  refused.push_back(array.substr(0, array.size() - 1) + ",1]");  // a ninth element
  refused.push_back("[1]");
  refused.push_back(std::string(200, '[') + std::string(200, ']'));  // too deep
  for (const std::string& payload : refused) expect_catch_all([](const std::string& p) { return load_receipt(p); }, payload);
}

TEST(SoftwareRecords, OperationIntentAndOutcomeRoundTripAndRefuse) {
  const operation::Record record = sample_intent();
  const std::string text = write_operation_intent_json(record);
  ASSERT_TRUE(decode_operation_record(text)) << text;
  EXPECT_EQ(*decode_operation_record(text), record);
  operation::Record without = record;
  without.allocation.reset();
  std::string plain = write_operation_intent_json(without);
  // Asserted first because the replacement below depends on allocation being the last member,
  // written as null and not left out.
  ASSERT_NE(plain.find(R"(,"allocation":null})"), std::string::npos);
  ASSERT_TRUE(decode_operation_record(plain));
  EXPECT_EQ(*decode_operation_record(plain), without);
  replace_once(plain, R"(,"allocation":null})", "}");  // a missing allocation reads as null
  ASSERT_TRUE(decode_operation_record(plain));
  EXPECT_EQ(*decode_operation_record(plain), without);

  // What does not decode, and what decodes but breaks the record rules.
  const auto decode = [](const std::string& p) -> Result<operation::Record> {
    // Decoding and validation are two steps, and a failure of either comes back from here. The
    // cases below therefore need not say which of the two refuses them.
    operation::Record record = TOLO_TRY(decode_operation_record(p));
    TOLO_TRY_VOID(validate_operation_record(record));
    return record;
  };
  // The inputs cover unknown words, repeated and unknown members, an empty id, a member path that
  // climbs out, a wrong schema version and a number in place of a boolean. An extra member is
  // refused inside the allocation but not inside an identity.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("kind":"update")", R"("kind":"upgrade")"},
           {R"("control":".tolo-setup-system")", R"("control":".tolo-setup-system","control":".x")"},
           {R"("leaf":"prefix")", R"("leaf":"prefix","extra":1)"},
           {R"("inode":8})", R"("inode":8,"other":1})"},  // ignored in an identity: the record still reads
           {R"("id":"op-1")", R"("id":"")"},
           {R"("control":".tolo-setup-system")", R"("control":".olvent-software")"},
           {R"("member":"tolo/tolo")", R"("member":"../tolo")"},
           {R"("schema_version":1)", R"("schema_version":2)"},
           {R"("bin_was_absent":false)", R"("bin_was_absent":0)"},
           {R"("leaf":"prefix")", R"("leaf":"other")"}}) {
    std::string changed = text;
    replace_once(changed, from, to);
    // Picks out the one case that must still read, by its search text; changing that text in the
    // list means changing it here.
    if (from == R"("inode":8})")
      EXPECT_TRUE(decode(changed)) << changed;
    else
      expect_catch_all(decode, changed);
  }

  // Members may come in either order when read. The writer has one fixed order, with the kind
  // first, as the check after this loop shows.
  for (const auto& [payload, outcome] : std::vector<std::pair<std::string, Outcome>>{
           {R"({"kind":"installed","files":2})", Outcome::installed(2)},
           {R"({"files":65536,"kind":"installed"})", Outcome::installed(65536)},
           {R"({"kind":"removed","removed":true})", Outcome::removal(true)},
           {R"({"kind":"cancelled"})", Outcome::cancelled()}}) {
    const auto decoded = decode_outcome(payload);
    ASSERT_TRUE(decoded) << payload;
    EXPECT_EQ(*decoded, outcome) << payload;
  }
  EXPECT_EQ(write_outcome_json(Outcome::installed(2)), R"({"kind":"installed","files":2})");
  // In turn: a missing member, a repeated one, one that belongs to another kind, an unknown kind,
  // an array in place of an object, and a number in place of a boolean.
  for (const std::string payload : {R"({"kind":"installed"})", R"({"kind":"installed","files":2,"files":2})",
                                    R"({"kind":"installed","removed":true})", R"({"kind":"moved"})", R"([])",
                                    R"({"kind":"removed","removed":1})"})
    expect_catch_all([](const std::string& p) { return decode_outcome(p); }, payload);
}

TEST(SoftwareRecords, OperationIntentModesAndReceiptTreesAreOptional) {
  const auto decode = [](const std::string& p) -> Result<operation::Record> {
    operation::Record record = TOLO_TRY(decode_operation_record(p));
    TOLO_TRY_VOID(validate_operation_record(record));
    return record;
  };
  operation::Record record = sample_intent();
  record.allocation.reset();
  // This text is also the base for the next comparison, which cuts off its closing brace and
  // appends the modes.
  const std::string before = write_operation_intent_json(record);  // a row written without the modes
  EXPECT_TRUE(before.ends_with(R"(,"allocation":null})")) << before;
  record.root_mode = 0700;
  record.bin_mode = 0555;
  const std::string text = write_operation_intent_json(record);
  // Modes are written in decimal: 0700 is 7*64 = 448, and 0555 is 5*64 + 5*8 + 5 = 365. They
  // follow allocation, so what comes before them is the same as in a row without modes.
  EXPECT_EQ(text, before.substr(0, before.size() - 1) + R"(,"root_mode":448,"bin_mode":365})");
  ASSERT_TRUE(decode(text)) << text;
  EXPECT_EQ(*decode(text), record);

  // The array form, of a row written before the modes and of one with them.
  const std::string head = R"([1,[{"id":"op-1","digest":")" + kRecordDigest + R"("},"tolo","1.0.0","update"],[7,8],)" +
                           R"(".tolo-setup-system","tolo/tolo",false,")" + kRecordDigest + R"(",")" + kRecordDigest + R"(",null)";
  operation::Record old = record;
  old.root_mode.reset();
  old.bin_mode.reset();
  // The head ends with the ninth value, a null allocation. Closing it there gives the older row,
  // and the modes come tenth and eleventh.
  for (const auto& [array, expected] : std::vector<std::pair<std::string, operation::Record>>{
           {head + "]", old}, {head + ",448,365]", record}}) {
    ASSERT_TRUE(decode(array)) << array;
    EXPECT_EQ(*decode(array), expected) << array;
  }

  // The bin mode needs a root mode beside it and a bin that was there. 4096 is one more than
  // 07777, which is 4095, the largest value that permission and special bits can make.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("root_mode":448,)", ""},                                // bin's mode alone
           {R"("bin_was_absent":false)", R"("bin_was_absent":true)"},  // the mode of no bin
           {R"("root_mode":448)", R"("root_mode":4096)"},
           {R"("bin_mode":365)", R"("bin_mode":-1)"}}) {
    std::string changed = text;
    replace_once(changed, from, to);
    expect_catch_all(decode, changed);
  }
  // The receipt trees are the last value a row can have, so one with another value after them does
  // not read.
  expect_catch_all(decode, head + ",448,365,[],0]");

  // The trees left to their receipts: written only when there are any,
  // ascending, each a version's plain name that no other top-level name of
  // the prefix's own can be.
  record.receipt_trees = {"1.0.0", "1.2.0"};
  // The trees come after the modes in both forms: as the last member of the object, and as the
  // twelfth value of the array.
  const std::string trees = write_operation_intent_json(record);
  EXPECT_EQ(trees, text.substr(0, text.size() - 1) + R"(,"receipt_trees":["1.0.0","1.2.0"]})");
  ASSERT_TRUE(decode(trees)) << trees;
  EXPECT_EQ(*decode(trees), record);
  EXPECT_EQ(*decode(head + R"(,448,365,["1.0.0","1.2.0"]])"), record);
  // The order is strict, so a name given twice is refused just like a wrong order. The others are
  // bin, the two control directories, a name with a slash and an empty name.
  for (const std::string to : {R"(["1.2.0","1.0.0"])", R"(["1.0.0","1.0.0"])", R"(["bin"])",
                                R"([".tolo-setup-system"])", R"([".olvent-software"])", R"(["a/b"])", R"([""])"}) {
    std::string changed = trees;
    replace_once(changed, R"(["1.0.0","1.2.0"])", to);
    expect_catch_all(decode, changed);
  }
}

TEST(SoftwareRecords, InstallationRecordRoundTripsAtEveryPhase) {
  // One record goes through the phases in order and keeps what it gains: the stage identity from
  // extracting on, the file count and sealed digest from promoting on. The order of the list
  // matters for that reason.
  installation::Record record = sample_installation("1.2.0");
  for (const installation::Phase phase :
       {installation::Phase::preparing, installation::Phase::extracting, installation::Phase::promoting,
        installation::Phase::promoted}) {
    record.phase = phase;
    if (phase != installation::Phase::preparing) record.stage_identity = Identity{1, 4};
    if (phase == installation::Phase::promoting || phase == installation::Phase::promoted) {
      record.files = 2;
      record.sealed_digest = kRecordDigest;
    }
    const std::string text = write_installation_record_json(record);
    const auto decoded = decode_installation_record(text);
    ASSERT_TRUE(decoded) << text;
    // Compares the two texts, so a member lost in reading would be missing from the second one.
    EXPECT_EQ(write_installation_record_json(*decoded), text);
  }
  // The record is still in its last phase, promoted, so the text altered here has its optional
  // values filled in.
  std::string text = write_installation_record_json(record);
  replace_once(text, R"("command":"tolo")", R"("command":"tolo","unknown":true)");
  expect_catch_all([](const std::string& p) { return decode_installation_record(p); }, text);
}

TEST(SoftwareRecords, WhatARepairAddsIsWrittenOnlyWhenItApplies) {
  // An installation over a damaged tree and exposure: without the two flags
  // the record is the one older builds write and read.
  installation::Record record = sample_installation("1.0.0");
  record.previous_identity = Identity{1, 3};
  record.previous_digest = kRecordDigest;
  record.previous_entries = sample_receipt().entries;
  // After the identities of the prefix and its bin come the three exposed names, in an order the
  // test relies on: index 2 is the manifest. An empty stamp means that nothing was found at the
  // name.
  record.launch = Snapshot{Identity{1, 2}, Identity{1, 4}, {{"tolo", std::nullopt}, {".tolo.version", std::nullopt},
                                                           {".tolo.manifest.json", std::nullopt}}};
  const std::string plain = write_installation_record_json(record);
  EXPECT_EQ(plain.find("damaged"), std::string::npos);
  EXPECT_TRUE(plain.ends_with(R"(,"files":null})")) << plain;
  EXPECT_EQ(decode_installation_record(plain).value(), record);
  record.previous_damaged = true;
  record.launch_damaged = true;
  const std::string repair = write_installation_record_json(record);
  // Both flags come after files, so a repair's text is the plain text with its closing brace moved
  // back.
  EXPECT_EQ(repair, plain.substr(0, plain.size() - 1) + R"(,"previous_damaged":true,"launch_damaged":true})");
  EXPECT_EQ(decode_installation_record(repair).value(), record);
  // The last part is the quarantine name without its leading dot: ".replaced-tolo-1-2-3" becomes
  // "replaced-tolo-1-2-3".
  EXPECT_EQ(installation_set_aside(record), ".tolo-setup-system/set-aside/replaced-tolo-1-2-3");
  // launch_damaged stays true, yet with no stamp in the snapshot there is nothing to move and so
  // no path.
  record.previous_damaged = false;
  EXPECT_EQ(installation_set_aside(record), std::nullopt);  // nothing found at bin/tolo to move either
  // A link at the manifest, which the switch never writes, is moved too.
  record.launch.entries[2].stamp = exposure::Stamp{1, 7, 20, 0777, true, "/home/user/notes.txt"};
  // A single stamped entry is enough to bring the path back. For a link the stamp holds the target
  // as its content and the target's length, here 20 characters.
  EXPECT_EQ(installation_set_aside(record), ".tolo-setup-system/set-aside/replaced-tolo-1-2-3");

  // A promoted tree found changed: set aside under its stage's name, and
  // the installation waits for its tree again until a new stage is made.
  record.launch.entries[2].stamp.reset();
  record.phase = installation::Phase::promoted;
  record.files = 2;
  record.sealed_digest = kRecordDigest;
  // The record now names the new stage, while changed_tree keeps the name of the old one, where
  // the changed tree was built.
  record.stage = ".incoming-tolo-4-5-6";
  record.changed_tree = installation::ChangedTree{".incoming-tolo-1-2-3", Identity{1, 8}};
  const std::string changed = write_installation_record_json(record);
  EXPECT_TRUE(changed.ends_with(R"(,"changed_tree":{"stage":".incoming-tolo-1-2-3","identity":{"device":1,)"
                                R"("inode":8}}})"))
      << changed;
  EXPECT_EQ(decode_installation_record(changed).value(), record);
  // True as long as the new stage has no identity. Setting stage_identity below is what ends the
  // wait, though changed_tree is still there.
  EXPECT_TRUE(awaits_tree_again(record));
  // Made of the old stage's name without its dot and the version of the record.
  EXPECT_EQ(changed_tree_path(record), "incoming-tolo-1-2-3/1.0.0");
  EXPECT_EQ(installation_set_aside(record), ".tolo-setup-system/set-aside/replaced-tolo-1-2-3");
  record.stage_identity = Identity{1, 9};
  EXPECT_FALSE(awaits_tree_again(record));

  // A removal of a damaged tree whose exposure was damaged too: its stamps
  // may be missing there, never in a whole exposure.
  removal::Record removal = sample_removal();
  const std::string whole = write_removal_record_json(removal);
  EXPECT_EQ(whole.find("damaged"), std::string::npos);
  EXPECT_EQ(decode_removal_record(whole).value(), removal);
  // A removal that found its tree gone says so, and only then.
  EXPECT_EQ(whole.find("tree_absent"), std::string::npos);
  // A copy, so that removal itself stays without the flag for the checks that follow.
  removal::Record gone = removal;
  gone.tree_absent = true;
  const std::string gone_json = write_removal_record_json(gone);
  EXPECT_TRUE(gone_json.ends_with(R"(,"tree_absent":true})")) << gone_json;
  EXPECT_EQ(decode_removal_record(gone_json).value(), gone);
  removal.damaged_identity = Identity{1, 9};
  // The values are device, inode, length, mode, whether it is a link, and content, which for a
  // file is its digest.
  const exposure::Stamp file{1, 5, 3, 0755, false, kRecordDigest};
  removal.damaged_exposure = Snapshot{Identity{1, 2}, Identity{1, 4}, {{"tolo", file}, {".tolo.version", std::nullopt},
                                                                       {".tolo.manifest.json", std::nullopt}}};
  const std::string damaged = write_removal_record_json(removal);
  // Compared without the closing brace: what a damaged removal adds comes after the members that
  // an ordinary one has.
  EXPECT_EQ(damaged.substr(0, whole.size() - 1), whole.substr(0, whole.size() - 1));
  EXPECT_EQ(decode_removal_record(damaged).value(), removal);
  EXPECT_EQ(removal_set_aside(removal), ".tolo-setup-system/set-aside/removing-tolo-1-2-0");
  // A directory found at a member is stamped by its identity, with the one
  // member no other stamp carries.
  removal.damaged_exposure->entries[0].stamp = exposure::directory_stamp(Identity{1, 6});
  // A directory's stamp carries its device and inode; length, mode and content are left at zero
  // and empty, so "directory" is what marks it.
  const std::string directory = write_removal_record_json(removal);
  EXPECT_NE(directory.find(R"(["tolo",{"device":1,"inode":6,"length":0,"mode":0,"link":false,"content":"",)"
                           R"("directory":true}])"),
            std::string::npos)
      << directory;
  EXPECT_EQ(decode_removal_record(directory).value(), removal);
  EXPECT_EQ(removal_set_aside(removal), ".tolo-setup-system/set-aside/removing-tolo-1-2-0");
  // A stamp's array form holds it as a seventh value, and still reads with six.
  std::string arrays = directory;
  // The record around the stamp is still an object: the two forms may be mixed from one level to
  // the next.
  replace_once(arrays, R"({"device":1,"inode":6,"length":0,"mode":0,"link":false,"content":"","directory":true})",
               R"([1,6,0,0,false,"",true])");
  EXPECT_EQ(decode_removal_record(arrays).value(), removal);
  replace_once(arrays, R"([1,6,0,0,false,"",true])", R"([1,6,0,0,false,""])");
  // With six values the flag reads as false, so the expected record is changed to match the
  // shorter stamp.
  removal.damaged_exposure->entries[0].stamp->directory = false;
  EXPECT_EQ(decode_removal_record(arrays).value(), removal);
  std::string misplaced = damaged;
  // The same empty stamp that damaged_exposure may hold is put into the ordinary exposure, where
  // it is refused.
  replace_once(misplaced, R"("exposure":null)", R"("exposure":{"root_identity":[1,2],"bin_identity":[1,4],)"
                                                R"("entries":[["tolo",null]]})");
  expect_catch_all([](const std::string& p) { return decode_removal_record(p); }, misplaced);

  // The outcome says where the finds went, and only ever into the prefix's
  // set-aside directory.
  Outcome outcome = Outcome::installed(2);
  outcome.set_aside = ".tolo-setup-system/set-aside/replaced-tolo-1-2-3";
  const std::string text = write_outcome_json(outcome);
  // The path comes after the members that belong to the kind.
  EXPECT_EQ(text, R"({"kind":"installed","files":2,"set_aside":".tolo-setup-system/set-aside/replaced-tolo-1-2-3"})");
  EXPECT_EQ(decode_outcome(text).value(), outcome);
  EXPECT_TRUE(check_outcome_pairing(IntentKind::install, outcome));
  // The paths climb out, name the set-aside directory itself, lie elsewhere in the prefix, use a
  // neighbouring directory, or go two levels down. What is accepted is one name directly inside
  // the directory.
  for (const std::string_view elsewhere : {"../set-aside/x", ".tolo-setup-system/set-aside", "bin/tolo",
                                           ".tolo-setup-system/backups/x", ".tolo-setup-system/set-aside/x/y"}) {
    outcome.set_aside = std::string(elsewhere);
    EXPECT_FALSE(check_outcome_pairing(IntentKind::install, outcome)) << elsewhere;
  }
}

TEST(SoftwareRecords, RemovalRecordReadsItsOwnFormsAndNothingElse) {
  removal::Record record = sample_removal();
  const std::string text = write_removal_record_json(record);
  const std::string receipt = write_receipt_json(record.receipt);
  // The whole text is pinned. The receipt stands in it as an object, exactly as its own writer
  // gives it, and the schema version is 2, not the 1 of receipts and operation records.
  EXPECT_EQ(text, R"({"schema_version":2,"command":"tolo","version":"1.2.0","quarantine":".removing-tolo-1-2-0",)"
                  R"("root_identity":{"device":1,"inode":2},"receipt":)" +
                      receipt + R"(,"exposure":null,"phase":"prepared","operation":{"id":"op-1","digest":")" +
                      kRecordDigest + R"("}})");
  EXPECT_EQ(decode_removal_record(text).value(), record);

  // The array form may leave the operation out.
  removal::Record without = record;
  without.operation.reset();
  without.phase = removal::Phase::cleaned;
  // The array stops after the phase, and the missing operation reads as unset. The receipt inside
  // it keeps its object form.
  const std::string array = R"([2,"tolo","1.2.0",".removing-tolo-1-2-0",[1,2],)" + receipt + R"(,null,"cleaned"])";
  EXPECT_EQ(decode_removal_record(array).value(), without);

  const std::string stamp = R"({"device":1,"inode":5,"length":3,"mode":384,"link":false,"content":"x"})";
  removal::Record exposed = record;
  // Left without entries so that the text contains "entries":[], which the next step fills with a
  // stamp written by hand.
  exposed.exposure = Snapshot{Identity{1, 2}, Identity{1, 4}, {}};
  std::string with_exposure = write_removal_record_json(exposed);
  replace_once(with_exposure, R"("entries":[])", R"("entries":[["tolo",)" + stamp + "]]");
  const auto decoded = decode_removal_record(with_exposure);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->exposure->entries.size(), 1u);
  // The inode is checked to show that the stamp's values reached their fields and not just that an
  // entry was read.
  EXPECT_EQ(decoded->exposure->entries[0].stamp->inode, 5u);

  const auto decode = [](const std::string& payload) { return decode_removal_record(payload); };
  // An unknown member, an unknown phase, a missing member and a repeated one, each in text that
  // reads without the change.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("schema_version":2,)", R"("schema_version":2,"extra":1,)"},
           {R"("phase":"prepared")", R"("phase":"removed")"},
           {R"("quarantine":".removing-tolo-1-2-0",)", ""},
           {R"("version":"1.2.0",)", R"("version":"1.2.0","version":"1.2.0",)"}}) {
    std::string bad = text;
    replace_once(bad, from, to);
    expect_catch_all(decode, bad);
  }
  // Starts from the text that was read successfully above and takes away just the stamp, so the
  // refusal is due to the null: an entry of an ordinary exposure has to be stamped.
  std::string null_stamp = with_exposure;
  replace_once(null_stamp, stamp, "null");
  expect_catch_all(decode, null_stamp);
}

}  // namespace
}  // namespace tolo
