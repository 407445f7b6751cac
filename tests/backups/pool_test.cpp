/*
 * Exercises the backup pool on real directories: how the next slot name is chosen, how the pool is
 * located and created, and how a slot's record is written and read back. The fixture supplies the
 * control directory, target and pool, with helpers that place completed or incomplete slots.
 * Numbering needs no more than directory entries, so those tests use bare directories and links.
 * The record tests create the slot and its payload directory first, then write slot.json into it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "backups/backup_pool.hpp"
#include "backups/pool_location.hpp"
#include "backups/slot_record.hpp"
#include "backups/support/pool_fixture.hpp"
#include "home/provider_state/provider_state.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::mode_of;
using test::path_exists;
using test::read_file;
using test::write_file;

namespace fs = std::filesystem;
using NumberingTest = test::PoolTest;

TEST_F(NumberingTest, NextSlotFollowsTheLargestSlotDirectory) {
  // A missing pool is not an error: like an empty one, it starts numbering at 1.
  EXPECT_EQ(*next_slot_name(pool.path + "/absent"), "slot-000000000001");
  EXPECT_EQ(*next_slot_name(pool.path), "slot-000000000001");

  // Entries that only look like slots take no part in numbering.
  for (const char* name : {"slot-1", "slot-00000000000a", "SLOT-000000000099", "slot-000000000097.tmp",
                           "slot-0000000000098", "incomplete/slot-000000000096", "incomplete/slot-000000000096-x",
                           "incomplete/written-fields.json-0"})
    fs::create_directories(in_pool(name));
  // The name is valid but the entry is a regular file. Had it counted, the next name would end in
  // 96.
  write_file(in_pool("slot-000000000095"), "a file");
  EXPECT_EQ(*next_slot_name(pool.path), "slot-000000000001");

  // Incomplete slots count; the largest number wins, not the count.
  completed_slot("slot-000000000002");
  // With slots 2 and 9 present, counting entries would give 3; the largest number plus one gives
  // 10.
  incomplete_slot("slot-000000000009");
  EXPECT_EQ(*next_slot_name(pool.path), "slot-000000000010");

  // A link named like a slot that leads to a directory counts as one.
  fs::create_directories(in_target("elsewhere"));
  // Numbering counts the link although other pool operations refuse to follow it, so a new slot
  // can never collide with its name.
  fs::create_directory_symlink(in_target("elsewhere"), in_pool("slot-000000000041"));
  EXPECT_EQ(*next_slot_name(pool.path), "slot-000000000042");

  // A slot recovery moved into the archive keeps its number.
  fs::create_directories(in_pool("incomplete/slot-000000000057-3"));
  EXPECT_EQ(*next_slot_name(pool.path), "slot-000000000058");
}

TEST_F(NumberingTest, NoSlotIsNamedPastTwelveDigits) {
  // The last number is still handed out: 999999999998 plus one fits in twelve digits. One more
  // would need thirteen, a form that numbering itself does not recognise, so an error is returned
  // instead.
  incomplete_slot("slot-999999999998");
  EXPECT_EQ(*next_slot_name(pool.path), "slot-999999999999");
  incomplete_slot("slot-999999999999");
  auto next = next_slot_name(pool.path);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().display(), "state_unavailable: the backup pool " + pool.path +
                                        " has used every slot number up to slot-999999999999; no new slot can be named");
}

TEST_F(NumberingTest, PoolCreationAndLocation) {
  // Removing the whole control directory shows that locating works from the target path alone,
  // with nothing on disk.
  fs::remove_all(control);
  auto located = locate_backup_pool(product_descriptor(), target);
  ASSERT_TRUE(located);
  EXPECT_EQ(located->pool.path, pool.path);
  EXPECT_EQ(located->pool.retention_bound, 10u);
  ASSERT_TRUE(locate_backup_pool_for_planning(product_descriptor(), target));
  EXPECT_FALSE(path_exists(control));  // locating creates nothing

  // Preparing, unlike locating, creates the control directory and the pool inside it, both open to
  // the owner only.
  auto prepared = prepare_control_storage(product_descriptor(), target);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->control_directory, control);
  EXPECT_EQ(mode_of(control), 0700u);
  EXPECT_EQ(mode_of(pool.path), 0700u);

  ::chmod(pool.path.c_str(), 0755);
  // Creating over an existing pool succeeds and tightens its mode, here from 0755 back to 0700.
  ASSERT_TRUE(create_backup_pool(control));
  EXPECT_EQ(mode_of(pool.path), 0700u);

  auto relative = prepare_control_storage(product_descriptor(), "relative/target");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().display(), "provider_unavailable: target must be absolute, got relative/target");
}

TEST_F(NumberingTest, PoolThatIsALinkIsNotRestricted) {
  fs::remove_all(pool.path);
  fs::create_directories(in_target("elsewhere"));
  ::chmod(in_target("elsewhere").c_str(), 0755);
  // The pool's name now leads to a directory inside the target, whose mode must not be changed by
  // way of the link.
  fs::create_directory_symlink(in_target("elsewhere"), pool.path);
  auto made = create_backup_pool(control);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(), "integrity_mismatch: " + pool.path +
                                        " is a symbolic link, and the provider's own storage is never reached through one");
  // The mode is still 0755, so the refusal came before any permission change reached the linked
  // directory.
  EXPECT_EQ(mode_of(in_target("elsewhere")), 0755u);
}

using SlotRecordWriting = test::PoolTest;

TEST_F(SlotRecordWriting, CanonicalFileWrittenLast) {
  const std::string slot = in_pool("slot-000000000003");
  fs::create_directories(slot + "/payload");
  // These inputs carry no setup, so both setup members are written as null. The absent native
  // snapshot and provider state are left out of the text altogether.
  auto written = write_slot_record(product_descriptor(), pool, slot, new_slot_record("slot-000000000003", inputs("remove", "op-7")));
  ASSERT_TRUE(written) << written.error().display();
  const std::string expected =
      R"({"backup_ref":"slot-000000000003","operation":"remove","operation_id":"op-7","previous_written_paths":[],)"
      R"("schema_version":1,"setup_definition_digest":null,"setup_id":null,"target_identity_digest":"sha256:)" +
      std::string(64, 'a') + R"("})";
  EXPECT_EQ(read_file(slot + "/slot.json"), expected);
  // No staging file may remain beside the finished record.
  EXPECT_FALSE(path_exists(slot + "/.slot.json.staging"));

  // Writing the same record again gives the same bytes.
  ASSERT_TRUE(write_slot_record(product_descriptor(), pool, slot, *written));
  EXPECT_EQ(read_file(slot + "/slot.json"), expected);
}

TEST_F(SlotRecordWriting, FullRecordReadsBack) {
  SlotRecordInputs in = inputs("restore", "op-2");
  in.setup_id = "baseline";
  in.setup_definition_digest = "sha256:" + std::string(64, 'b');
  in.previous_written_paths = {"AGENTS.md", "skills/a"};
  // Fills the optional provider state, so that reading back has a nested object to rebuild as well
  // as plain strings.
  ProviderState state;
  state.provider_id = "tolo-setup-system";
  state.harness_id = "tolo";
  state.canonical_target = target;
  state.written_paths = {"AGENTS.md"};
  state.native_ownership = {"AGENTS.md"};
  state.backup_ref = "slot-000000000001";
  in.previous_provider_state = state;
  SlotRecord record = new_slot_record("slot-000000000004", in);
  // The version and snapshot are set on the record itself, after new_slot_record has built it from
  // the inputs.
  record.schema_version = 2;
  record.native_snapshot = NativeSnapshot{BaseRoot::target, {"AGENTS.md"}, {"auth.json"},
                                          {{"AGENTS.md", {"sha256:" + std::string(64, 'c'), 0644}}}};

  const std::string slot = in_pool("slot-000000000004");
  fs::create_directories(slot + "/payload");
  ASSERT_TRUE(write_slot_record(product_descriptor(), pool, slot, record));
  // The outer result reports a read failure and the inner optional a slot without a record, so
  // both are asserted before use.
  auto read_back = read_slot_record(product_descriptor(), slot);
  ASSERT_TRUE(read_back && *read_back) << (read_back ? "none" : read_back.error().display());
  EXPECT_EQ((*read_back)->backup_ref, record.backup_ref);
  EXPECT_EQ((*read_back)->setup_id, record.setup_id);
  EXPECT_EQ((*read_back)->previous_written_paths, record.previous_written_paths);
  EXPECT_EQ((*read_back)->previous_provider_state, record.previous_provider_state);
  EXPECT_EQ((*read_back)->native_snapshot, record.native_snapshot);
  // Members appear in canonical key order.
  const std::string text = read_file(slot + "/slot.json");
  // The closing quote in the search text matters: it keeps "operation" from matching
  // "operation_id".
  EXPECT_LT(text.find("\"native_snapshot\""), text.find("\"operation\""));
  EXPECT_LT(text.find("\"previous_provider_state\""), text.find("\"previous_written_paths\""));
}

}  // namespace
}  // namespace tolo
