// Records of the software store as the build before the member tables
// wrote them, taken from the rows and files of installs, updates, removals
// and rollbacks: each reads back and writes again to the same bytes, so
// that its table describes every member, its order and how an absent one
// is written.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "software/exposure/exposure_manifest.hpp"
#include "software/exposure/exposure_records.hpp"
#include "software/records/installation_record.hpp"
#include "software/records/operation_records.hpp"
#include "software/records/receipt.hpp"
#include "software/records/removal_record.hpp"

namespace tolo {
namespace {

// `text` decodes, and its record encodes to `text` again.
template <class Decode, class Encode>
void expect_rewritten(Decode decode, Encode encode, std::string_view text) {
  const auto record = decode(text);
  ASSERT_TRUE(record.has_value()) << text;
  EXPECT_EQ(encode(*record), text);
}

TEST(StoredSoftwareRecords, InstallationRecords) {
  for (const std::string_view text : {
      // an update at its last phase: every member set
      R"({"schema_version":5,"command":"tolo","version":"1.2.0","member":"tolo/tolo",)"
      R"("stage":".incoming-tolo-17255-1797333228261009769-0",)"
      R"("quarantine":".replaced-tolo-17255-1797333228261009769-0","root_identity":{"device":65024,)"
      R"("inode":11035278},"stage_identity":{"device":65024,"inode":11198698},)"
      R"("previous_identity":{"device":65024,"inode":11158940},)"
      R"("previous_digest":"sha256:67bfbf696bdf22f8900c1955fce1475f6fedf87a213a16117f2443869edd1c1f",)"
      R"("previous_entries":[{"path":"","kind":"directory","mode":493,"payload":""},{"path":"tolo",)"
      R"("kind":"directory","mode":493,"payload":""},{"path":"tolo/tolo","kind":"file","mode":493,)"
      R"("payload":"961896be1e2a6c58e10295dc8738a681d88bd7ba55da91fe6ceaae1c6d5d2911"}],"legacy":false,)"
      R"("artifact_sha256":"sha256:a5a30df2f5df12918589b93757881b80f025de6c061b1fb51231dbb41cfe025d",)"
      R"("sealed_digest":"sha256:67bfbf696bdf22f8900c1955fce1475f6fedf87a213a16117f2443869edd1c1f",)"
      R"("phase":"promoted","launch":{"root_identity":{"device":65024,"inode":11035278},)"
      R"("bin_identity":{"device":65024,"inode":11158540},"entries":[["tolo",{"device":65024,)"
      R"("inode":11158985,"length":45,"mode":511,"link":true,)"
      R"("content":"/tmp/tolo-e2e-vszaq7bq/prefix/1.2.0/tolo/tolo"}],[".tolo.version",{"device":65024,)"
      R"("inode":11158381,"length":5,"mode":384,"link":false,)"
      R"("content":"sha256:9f77034b1eb57d24f21ac7deb65c9cc99f63b72775e311f1f280ab2b6c2e06a2"}],)"
      R"([".tolo.manifest.json",{"device":65024,"inode":11158888,"length":163,"mode":384,"link":false,)"
      R"("content":"sha256:6506171d6ff0a9937340dc0f3c643556a999c6cd5d1a31816117e3c6841add8f"}]]},)"
      R"("operation":{"id":"op-3","digest":"sha256:997c13b975d7b4b1b34e3c103d6c3f1dced0dd1041d137eccdcd8b73ff)"
      R"(f8ee77"},"files":2})",
      // a first install before extraction: every optional member null
      R"({"schema_version":5,"command":"tolo","version":"1.0.0","member":"tolo/tolo",)"
      R"("stage":".incoming-tolo-14258-1797333155925242010-0",)"
      R"("quarantine":".replaced-tolo-14258-1797333155925242010-0","root_identity":{"device":65024,)"
      R"("inode":11198474},"stage_identity":null,"previous_identity":null,"previous_digest":null,)"
      R"("previous_entries":null,"legacy":false,"artifact_sha256":"sha256:84348e713b3768cf732f3b970e668c10eb5)"
      R"(b3cb360dd963ae334827679ebbeb0","sealed_digest":null,"phase":"preparing",)"
      R"("launch":{"root_identity":{"device":65024,"inode":11198474},"bin_identity":{"device":65024,)"
      R"("inode":11198540},"entries":[["tolo",null],[".tolo.version",null],[".tolo.manifest.json",null]]},)"
      R"("operation":{"id":"op-1","digest":"sha256:b181adab46827329c4ffec5d47683bf986d7d0f239651386d3e08a829a)"
      R"(d9fae1"},"files":null})",
  })
    expect_rewritten(decode_installation_record, write_installation_record_json, text);
}

TEST(StoredSoftwareRecords, RemovalRecords) {
  for (const std::string_view text : {
      // the exposed version: the snapshot of its bin members
      R"({"schema_version":2,"command":"tolo","version":"1.2.0",)"
      R"("quarantine":".removing-tolo-16513-1797333214032358591-0","root_identity":{"device":65024,)"
      R"("inode":11206678},"receipt":{"schema_version":1,"command":"tolo","version":"1.2.0",)"
      R"("member":"tolo/tolo","artifact_sha256":"sha256:a5a30df2f5df12918589b93757881b80f025de6c061b1fb51231d)"
      R"(bb41cfe025d","tree_digest":"sha256:67bfbf696bdf22f8900c1955fce1475f6fedf87a213a16117f2443869edd1c1f")"
      R"(,"entries":[{"path":"","kind":"directory","mode":493,"payload":""},{"path":"tolo",)"
      R"("kind":"directory","mode":493,"payload":""},{"path":"tolo/tolo","kind":"file","mode":493,)"
      R"("payload":"961896be1e2a6c58e10295dc8738a681d88bd7ba55da91fe6ceaae1c6d5d2911"}],)"
      R"("root_identity":{"device":65024,"inode":11206678},"tree_identity":{"device":65024,)"
      R"("inode":11206779}},"exposure":{"root_identity":{"device":65024,"inode":11206678},)"
      R"("bin_identity":{"device":65024,"inode":11206671},"entries":[["tolo",{"device":65024,)"
      R"("inode":11206771,"length":45,"mode":511,"link":true,)"
      R"("content":"/tmp/tolo-e2e-p24ue8iq/prefix/1.2.0/tolo/tolo"}],[".tolo.version",{"device":65024,)"
      R"("inode":11206761,"length":5,"mode":384,"link":false,)"
      R"("content":"sha256:9f77034b1eb57d24f21ac7deb65c9cc99f63b72775e311f1f280ab2b6c2e06a2"}],)"
      R"([".tolo.manifest.json",{"device":65024,"inode":11206764,"length":163,"mode":384,"link":false,)"
      R"("content":"sha256:6506171d6ff0a9937340dc0f3c643556a999c6cd5d1a31816117e3c6841add8f"}]]},)"
      R"("phase":"quarantined","operation":{"id":"op-4",)"
      R"("digest":"sha256:f7c11be351a2047e5c7955a13bdc231313d8e7798cd1fba7007b92efc6973838"}})",
      // a version not exposed
      R"({"schema_version":2,"command":"tolo","version":"1.0.0",)"
      R"("quarantine":".removing-tolo-15987-1797333199526046008-0","root_identity":{"device":65024,)"
      R"("inode":11206678},"receipt":{"schema_version":1,"command":"tolo","version":"1.0.0",)"
      R"("member":"tolo/tolo","artifact_sha256":"sha256:84348e713b3768cf732f3b970e668c10eb5b3cb360dd963ae3348)"
      R"(27679ebbeb0","tree_digest":"sha256:2f47ff85e70b2c757208ee58893f7c56eb14af57540b6755df4fd37a8a6f0048")"
      R"(,"entries":[{"path":"","kind":"directory","mode":493,"payload":""},{"path":"tolo",)"
      R"("kind":"directory","mode":493,"payload":""},{"path":"tolo/tolo","kind":"file","mode":493,)"
      R"("payload":"2e1a1562efa1484a83b16ff3020b9e71a592c3d4e510dd9b0b0b9f12339b221e"}],)"
      R"("root_identity":{"device":65024,"inode":11206678},"tree_identity":{"device":65024,)"
      R"("inode":11206672}},"exposure":null,"phase":"cleaned","operation":{"id":"op-3",)"
      R"("digest":"sha256:6a9cb5b29cdef4f1552bea541d677057a67a96dd849cca3e8af505b405a1ee6e"}})",
  })
    expect_rewritten(decode_removal_record, write_removal_record_json, text);
}

TEST(StoredSoftwareRecords, Receipts) {
  expect_rewritten(load_receipt, write_receipt_json,
                   R"({"schema_version":1,"command":"tolo","version":"1.0.0","member":"tolo/tolo",)"
                   R"("artifact_sha256":"sha256:84348e713b3768cf732f3b970e668c10eb5b3cb360dd963ae334827679ebbeb0",)"
                   R"("tree_digest":"sha256:2f47ff85e70b2c757208ee58893f7c56eb14af57540b6755df4fd37a8a6f0048",)"
                   R"("entries":[{"path":"","kind":"directory","mode":493,"payload":""},)"
                   R"({"path":"tolo","kind":"directory",)"
                   R"("mode":493,"payload":""},{"path":"tolo/tolo","kind":"file","mode":493,)"
                   R"("payload":"2e1a1562efa1484a83b16ff3020b9e71a592c3d4e510dd9b0b0b9f12339b221e"}],)"
                   R"("root_identity":{"device":65024,"inode":11198474},)"
                   R"("tree_identity":{"device":65024,"inode":11198616}})");
}

TEST(StoredSoftwareRecords, OperationIntentsAndOutcomes) {
  for (const std::string_view text : {
      // an install that creates its prefix
      R"({"schema_version":1,"intent":{"binding":{"id":"op-1",)"
      R"("digest":"sha256:b181adab46827329c4ffec5d47683bf986d7d0f239651386d3e08a829ad9fae1"},)"
      R"("command":"tolo","version":"1.0.0","kind":"install"},"root_identity":{"device":65024,)"
      R"("inode":11198474},"control":".tolo-setup-system","member":"tolo/tolo","bin_was_absent":true,)"
      R"("initial_digest":"sha256:695b349246b25aa29cce3a2a13eb06477e5441369ce155c4e9eb2fa25ade073a",)"
      R"("outside_digest":"sha256:695b349246b25aa29cce3a2a13eb06477e5441369ce155c4e9eb2fa25ade073a",)"
      R"("allocation":{"parent":{"device":65024,"inode":11159059},"leaf":"prefix",)"
      R"("stage":".olvent-prefix-e7a2e8b216e5aec3facf743962d3997f2e7d70088ef257de472d6a258049832e"}})",
      // an update in a prefix that was there
      R"({"schema_version":1,"intent":{"binding":{"id":"op-3",)"
      R"("digest":"sha256:640fb83552d112d82d0c095b8f6daf1000005dd01dcd125ff963550079efaa13"},)"
      R"("command":"tolo","version":"1.2.0","kind":"update"},"root_identity":{"device":65024,)"
      R"("inode":11290683},"control":".tolo-setup-system","member":"tolo/tolo","bin_was_absent":false,)"
      R"("initial_digest":"sha256:2d7502b6985d745dc3a170e4c97e72fbfe1fa2e94d11371e19afd1b559116457",)"
      R"("outside_digest":"sha256:7604affaf15020bb8b767eb18f6017aa4149494b6853d9ae33938e4b610dbdc6",)"
      R"("allocation":null})",
  })
    expect_rewritten(decode_operation_record, write_operation_intent_json, text);
  for (const std::string_view text : {R"({"kind":"cancelled"})", R"({"kind":"installed","files":2})",
                                      R"({"kind":"removed","removed":false})", R"({"kind":"removed","removed":true})"})
    expect_rewritten(decode_outcome, write_outcome_json, text);
}

TEST(StoredSoftwareRecords, PreparationRecords) {
  for (const std::string_view text : {
      // a switch with every temporary made and sealed
      R"({"schema_version":2,"binding":{"root_identity":{"device":65024,"inode":11198474},)"
      R"("bin_identity":{"device":65024,"inode":11198540},)"
      R"("predecessor_digest":"sha256:ef16fed7c32f108b010d62b4ff0ac09189092b7fa08183328d277ad8be108762",)"
      R"("version":"1.0.0","member":"tolo/tolo","names":["tolo",".tolo.version",".tolo.manifest.json"],)"
      R"("expected":[{"length":45,"content":"/tmp/tolo-e2e-0szcs2jb/prefix/1.0.0/tolo/tolo","link":true,)"
      R"("mode":null},{"length":5,"content":"sha256:92521fc3cbd964bdc9f584a991b89fddaa5754ed1cc96d6d424453386)"
      R"(69c1305","link":false,"mode":384},{"length":163,)"
      R"("content":"sha256:6aea8d8b6b95ccf4940ece712c08199354ea440a8953e6d713ac6c25abc188aa","link":false,)"
      R"("mode":384}]},"entries":[{"temporary":".tolo.incoming-14258-1797333156441841191-1-0",)"
      R"("identity":null,"sealed":{"device":65024,"inode":11203495,"length":45,"mode":511,"link":true,)"
      R"("content":"/tmp/tolo-e2e-0szcs2jb/prefix/1.0.0/tolo/tolo"}},)"
      R"({"temporary":".tolo.incoming-14258-1797333156441841191-1-1","identity":{"device":65024,)"
      R"("inode":11198589,"mode":384},"sealed":{"device":65024,"inode":11198589,"length":5,"mode":384,)"
      R"("link":false,"content":"sha256:92521fc3cbd964bdc9f584a991b89fddaa5754ed1cc96d6d42445338669c1305"}},)"
      R"({"temporary":".tolo.incoming-14258-1797333156441841191-1-2","identity":{"device":65024,)"
      R"("inode":11199725,"mode":384},"sealed":{"device":65024,"inode":11199725,"length":163,"mode":384,)"
      R"("link":false,"content":"sha256:6aea8d8b6b95ccf4940ece712c08199354ea440a8953e6d713ac6c25abc188aa"}}]})",
      // an update's switch before its first temporary
      R"({"schema_version":2,"binding":{"root_identity":{"device":65024,"inode":11290683},)"
      R"("bin_identity":{"device":65024,"inode":11290656},)"
      R"("predecessor_digest":"sha256:90af369b5ace74bb638a48ad8b7a3e0746d9c1210411eb3d2c37a6cf281936a4",)"
      R"("version":"1.2.0","member":"tolo/tolo","names":["tolo",".tolo.version",".tolo.manifest.json"],)"
      R"("expected":[{"length":45,"content":"/tmp/tolo-e2e-znlbax8k/prefix/1.2.0/tolo/tolo","link":true,)"
      R"("mode":null},{"length":5,"content":"sha256:9f77034b1eb57d24f21ac7deb65c9cc99f63b72775e311f1f280ab2b6)"
      R"(c2e06a2","link":false,"mode":384},{"length":163,)"
      R"("content":"sha256:6506171d6ff0a9937340dc0f3c643556a999c6cd5d1a31816117e3c6841add8f","link":false,)"
      R"("mode":384}]},"entries":[{"temporary":".tolo.incoming-14260-1797333157096303922-1-0",)"
      R"("identity":null,"sealed":null},{"temporary":".tolo.incoming-14260-1797333157096303922-1-1",)"
      R"("identity":null,"sealed":null},{"temporary":".tolo.incoming-14260-1797333157096303922-1-2",)"
      R"("identity":null,"sealed":null}]})",
  })
    expect_rewritten(decode_preparation_record, write_preparation_record_json, text);
}

TEST(StoredSoftwareRecords, SwitchRecords) {
  const std::string head =
      R"({"schema_version":1,"command":"tolo","version":"1.0.0","member":"tolo/tolo",)"
      R"("receipt_digest":"sha256:2b06e63ccf14b047b25a120c23145c7e803868edd1ecd9b0ddb34326ff42c9d8",)";
  const std::string predecessor =
      R"({"root_identity":{"device":65024,"inode":11010090},"bin_identity":{"device":65024,)"
      R"("inode":11035580},"entries":[["tolo",{"device":65024,"inode":11035134,"length":45,"mode":511,)"
      R"("link":true,"content":"/tmp/tolo-e2e-ovwl_trn/prefix/1.2.0/tolo/tolo"}],[".tolo.version",)"
      R"({"device":65024,"inode":11034794,"length":5,"mode":384,"link":false,)"
      R"("content":"sha256:9f77034b1eb57d24f21ac7deb65c9cc99f63b72775e311f1f280ab2b6c2e06a2"}],)"
      R"([".tolo.manifest.json",{"device":65024,"inode":11035062,"length":163,"mode":384,"link":false,)"
      R"("content":"sha256:6506171d6ff0a9937340dc0f3c643556a999c6cd5d1a31816117e3c6841add8f"}]]})";
  // A rollback given up once its link member had moved: bin as it stood.
  std::string abandoned = predecessor;
  for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"11035134", "11035231"},
                                 {"prefix/1.2.0/tolo/tolo", "prefix/1.0.0/tolo/tolo"}})
    abandoned.replace(abandoned.find(from), from.size(), to);
  const std::string plain = head + R"("predecessor":)" + predecessor + "}";
  const std::string given_up = head + R"("predecessor":)" + predecessor + R"(,"abandoned":)" + abandoned + "}";
  expect_rewritten(decode_switch_record, write_switch_record_json, plain);
  expect_rewritten(decode_switch_record, write_switch_record_json, given_up);
  EXPECT_FALSE(decode_switch_record(plain).value().abandoned);

  // The array form, with or without the member a rollback given up adds.
  const std::string array = R"([1,"tolo","1.0.0","tolo/tolo","sha256:2b06e63ccf14b047b25a120c23145c7e803868edd1ecd9b0)"
                            R"(ddb34326ff42c9d8",)" + predecessor;
  EXPECT_EQ(write_switch_record_json(decode_switch_record(array + "]").value()), plain);
  EXPECT_EQ(write_switch_record_json(decode_switch_record(array + "," + abandoned + "]").value()), given_up);
  EXPECT_FALSE(decode_switch_record(array + "," + abandoned + ",null]"));
}

TEST(StoredSoftwareRecords, ExposureManifests) {
  expect_rewritten(exposure::deserialize_exposure_manifest, exposure::write_exposure_manifest_json,
                   R"({"schema_version":1,"version":"1.0.0","executable":"1.0.0/tolo/tolo",)"
                   R"("executable_sha256":"sha256:2e1a1562efa1484a83b16ff3020b9e71a592c3d4e510dd9b0b0b9f12339b221e"})");
}

}  // namespace
}  // namespace tolo
