/*
 * Covers the JSON binding that carries a NativeCapture, and the check that decides from an
 * operation, a mode and a slot reference whether a native capture applies. The binding test works
 * on literal JSON alone. The other tests use two scratch trees: a home that gets captured, and a
 * control directory whose backup pool is filled by hand with slots. The check has three outcomes,
 * an error, success without a capture and success with one, which is why many assertions test both
 * the result and the optional inside it.
 */
#include <gtest/gtest.h>

#include "backups/capture_mode.hpp"
#include "home/native/native_file_set.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "support/scratch.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::Scratch;
const HarnessDescriptor& d() { return product_descriptor(); }

// Repeated keys must survive parsing, or the decoder could not reject them in the duplicate
// "roots" case below. The read result is dereferenced unchecked, so the text has to be valid JSON.
json::Value read_keeping_duplicates(std::string_view text) {
  return *json::read(text, json::ReadOptions{.duplicates = json::Duplicates::KeepAll});
}

TEST(NativeCaptureBinding, Decoding) {
  // The three members given here are the required ones. An absent base_root decodes as target, and
  // an absent restore_digest as no value.
  auto minimal = deserialize_native_capture(read_keeping_duplicates(R"({"roots":[],"excluded":[],"current_digest":"c"})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->base_root, BaseRoot::target);
  EXPECT_FALSE(minimal->restore_digest);

  // The unknown member "later" is ignored, not refused.
  auto full = deserialize_native_capture(read_keeping_duplicates(
      R"({"later":{"x":1},"base_root":"parent","roots":["a"],"excluded":["b"],"current_digest":"c","restore_digest":"r"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (NativeCapture{BaseRoot::parent, {"a"}, {"b"}, "c", "r"}));
  // The plan writer's form reads back as the same capture.
  EXPECT_EQ(*deserialize_native_capture(serialize_native_capture(*full)), *full);
  // Writing spells the defaults out: base_root and a null restore_digest appear although the input
  // had neither.
  EXPECT_EQ(json::to_compact(serialize_native_capture(*minimal)),
            R"({"base_root":"target","roots":[],"excluded":[],"current_digest":"c","restore_digest":null})");

  // Each text breaks one rule: a repeated key, a root name in the wrong case, a null where only
  // absence is allowed, a missing digest, a non-string root, a numeric restore_digest, and two
  // documents that are not objects.
  for (const char* bad : {
           R"({"roots":[],"roots":[],"excluded":[],"current_digest":"c"})",
           R"({"base_root":"Target","roots":[],"excluded":[],"current_digest":"c"})",
           R"({"base_root":null,"roots":[],"excluded":[],"current_digest":"c"})",
           R"({"roots":[],"excluded":[]})",
           R"({"roots":[1],"excluded":[],"current_digest":"c"})",
           R"({"roots":[],"excluded":[],"current_digest":"c","restore_digest":5})",
           R"(["target",[],[],"c",null])",
           "null",
       }) {
    auto decoded = deserialize_native_capture(read_keeping_duplicates(bad));
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(invalid_native_capture_error(decoded.error()).display(), "stale: invalid native capture binding");
  }

  // The order of roots is part of a capture's identity, so the same two roots swapped compare
  // unequal.
  NativeCapture a{BaseRoot::target, {"a", "b"}, {}, "c", std::nullopt};
  NativeCapture b = a;
  std::swap(b.roots[0], b.roots[1]);
  EXPECT_NE(a, b);
}

class CaptureModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write("AGENTS.md", "hello\n");
    home.write("skills/a/SKILL.md", "# a\n");
    // The private file that the file set leaves out; a later test changes it to show the digest
    // stays put.
    home.write("auth.json", "secret");
    home.mkdir("skills/a", 0755);
    home.mkdir("skills", 0755);
  }

  std::string pool() const { return control.at("backups"); }

  // Writes a completed slot: a native one holding the home's current native
  // file set, or an owned-path one with an empty payload.
  NativeSnapshot add_slot(std::string_view ref, bool native, std::optional<TargetScope> scope = std::nullopt) {
    const std::string slot = pool() + "/" + std::string(ref);
    json::Object record;
    // Version 2 goes with a native_snapshot member, version 1 with none.
    record.push("schema_version", native ? 2 : 1);
    record.push("backup_ref", ref);
    record.push("operation", "install");
    record.push("operation_id", "op");
    record.push("target_identity_digest", "sha256:" + std::string(64, '0'));
    record.push("setup_id", nullptr);
    record.push("setup_definition_digest", nullptr);
    record.push("previous_written_paths", json::Array{});
    NativeSnapshot snapshot;
    if (native) {
      // The payload is copied from the home as it is now, so later edits to the home leave the
      // slot's content and digest unchanged.
      snapshot = capture_native_file_set(d(), home.path(), scope)->snapshot;
      EXPECT_TRUE(copy_snapshot_members(snapshot, home.path(), slot + "/payload"));
      record.push("native_snapshot", native_snapshot_to_json(snapshot));
    } else {
      control.mkdir("backups/" + std::string(ref) + "/payload");
    }
    control.write("backups/" + std::string(ref) + "/slot.json", *canonical_json(record));
    return snapshot;
  }

  // Fixes the descriptor, home and pool, so each test varies just the operation, mode, reference
  // and scope.
  ProtocolResult<std::optional<NativeCapture>> check(Operation op, std::optional<std::string_view> mode,
                                                     std::optional<std::string_view> ref = std::nullopt,
                                                     std::optional<TargetScope> scope = std::nullopt) {
    return check_capture_mode(d(), home.path(), scope, op, mode, pool(), ref);
  }

  Scratch home;
  // SetUp puts nothing here, so each test starts without a slot.
  Scratch control;
};

TEST_F(CaptureModeTest, ModeIsCheckedBeforeAnythingIsRead) {
  const std::string message =
      "unsupported_operation: capture-mode complete_native is supported only for native configuration mutations";
  struct Case {
    Operation op;
    std::string_view mode;
  };
  // The first and last cases pair the right mode with an operation that does not take it. The
  // middle two show the mode is matched exactly: neither a prefix nor a trailing space passes.
  for (const auto& c : {Case{Operation::restore, "complete_native"}, Case{Operation::install, "complete"},
                        Case{Operation::install, "complete_native "}, Case{Operation::patch_instruction_region, "complete_native"}}) {
    // The reference is malformed and would earn its own error if it were looked at; getting the
    // mode message instead proves the order.
    auto r = check(c.op, c.mode, "not a ref");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), message);
  }
}

TEST_F(CaptureModeTest, CompleteNativeCapturesTheCurrentFileSet) {
  // Without a mode, an install succeeds and yields no capture.
  EXPECT_EQ(*check(Operation::install, std::nullopt), std::nullopt);
  // The digest of the thirteen-root file set over AGENTS.md, skills,
  // skills/a and skills/a/SKILL.md, computed with Python's hashlib.
  auto first = check(Operation::install, kCompleteNativeMode);
  ASSERT_TRUE(first && *first);
  // A fixed value catches a change in the digest format. The comparisons below could not, since
  // both of their sides would change together.
  EXPECT_EQ((*first)->current_digest, "sha256:78c46cb9787af2236821f1acc63d2d15a11af86ac752a0d423e00ef5448cc037");

  for (Operation op : {Operation::install, Operation::replace, Operation::backup, Operation::remove, Operation::reset}) {
    auto r = check(op, kCompleteNativeMode);
    ASSERT_TRUE(r && *r);
    const NativeCapture& c = **r;
    // The home is unchanged since the check, so a fresh capture gives the expected values.
    auto now = capture_native_file_set(d(), home.path(), std::nullopt);
    EXPECT_EQ(c.base_root, BaseRoot::target);
    EXPECT_EQ(c.roots, now->snapshot.roots);
    EXPECT_EQ(c.excluded, now->snapshot.excluded);
    EXPECT_EQ(c.current_digest, *native_snapshot_digest(now->snapshot));
    // None of these operations reads a saved slot, so there is no digest to restore to.
    EXPECT_FALSE(c.restore_digest);
  }
  // Only the covered files count: the private auth.json does not.
  auto before = check(Operation::backup, kCompleteNativeMode);
  home.write("auth.json", "rotated");
  EXPECT_EQ(**check(Operation::backup, kCompleteNativeMode), **before);
  home.write("AGENTS.md", "edited");
  EXPECT_NE((*check(Operation::backup, kCompleteNativeMode))->current_digest, (*before)->current_digest);
}

TEST_F(CaptureModeTest, RestoreSources) {
  auto none = check(Operation::restore, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "provider_unavailable: this target has no backup to restore");

  // Restoring from an owned-path slot is allowed but produces no native capture.
  add_slot("slot-000000000001", false);
  EXPECT_EQ(*check(Operation::restore, std::nullopt), std::nullopt);

  // With no reference given, the highest-numbered slot is the source, so this one now takes over
  // from slot 1.
  NativeSnapshot saved = add_slot("slot-000000000002", true);
  // Adding a file after the save makes the current digest differ from the saved one, so the two
  // fields cannot be mixed up unnoticed.
  home.write("skills/b/SKILL.md", "# b\n");
  auto newest = check(Operation::restore, std::nullopt);
  ASSERT_TRUE(newest && *newest) << (newest ? "" : newest.error().display());
  EXPECT_EQ((*newest)->restore_digest, *native_snapshot_digest(saved));
  EXPECT_EQ((*newest)->current_digest,
            *native_snapshot_digest(capture_native_file_set(d(), home.path(), std::nullopt)->snapshot));
  EXPECT_NE((*newest)->current_digest, (*newest)->restore_digest);

  // An explicit reference wins over the newest slot.
  EXPECT_EQ(*check(Operation::restore, std::nullopt, "slot-000000000001"), std::nullopt);
  auto unknown = check(Operation::restore, std::nullopt, "slot-000000000007");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "provider_unavailable: slot-000000000007 is not a completed backup of this target");
  // A badly formed reference fails as digest_mismatch, while a well-formed one that names no slot
  // fails as provider_unavailable.
  auto malformed = check(Operation::restore, std::nullopt, "slot-7");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().display(), R"(digest_mismatch: "slot-7" is not a backup reference)");

  // A payload edited after its capture is not restored from.
  control.write("backups/slot-000000000002/payload/AGENTS.md", "tampered");
  // The record still holds the original inventory, so the mismatch comes from checking the payload
  // against it.
  auto tampered = check(Operation::restore, std::nullopt, "slot-000000000002");
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().display(), "digest_mismatch: native snapshot inventory does not match");
}

TEST_F(CaptureModeTest, SavedCoverageMustMatchTheCurrentOne) {
  // A slot captured under the user_root file set covers less than a target
  // with no scope.
  add_slot("slot-000000000003", true, TargetScope::user_root);
  auto r = check(Operation::restore, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "unsupported_native_surface: the saved native surface differs from this provider's declared coverage");
  // The same slot is accepted once the check runs under the scope it was captured with.
  auto scoped = check(Operation::restore, std::nullopt, std::nullopt, TargetScope::user_root);
  ASSERT_TRUE(scoped && *scoped);
  EXPECT_EQ((*scoped)->roots, std::vector<std::string>{"skills"});
}

}  // namespace
}  // namespace tolo
