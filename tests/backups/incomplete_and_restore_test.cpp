/*
 * Builds unfinished, unreadable and linked slots in a pool and checks how they are listed, moved
 * into the pool's "incomplete" directory, or refused as the source of a restore. Moved slots keep
 * their name and gain a numeric suffix, while completed ones stay where they are. The later tests
 * compare the scope measured for a restore with a digest_tree_selection call over known files, so
 * no digest is written out here. Most expectations are whole error texts built from the fixture's
 * paths, so a change of wording shows up in several tests.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "backups/capture.hpp"
#include "backups/completed_slots.hpp"
#include "backups/incomplete_slots.hpp"
#include "backups/restore_source.hpp"
#include "backups/support/pool_fixture.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/tree/tree_digest.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::path_exists;
using test::read_file;
using test::write_file;

namespace fs = std::filesystem;
using IncompleteTest = test::PoolTest;

TEST_F(IncompleteTest, QuarantineMovesIncompleteSlotsOldestFirst) {
  completed_slot("slot-000000000001");
  // With nothing to move the count is zero, and the "incomplete" directory is not created either.
  EXPECT_EQ(*quarantine_incomplete_captures(pool.path), 0u);
  EXPECT_FALSE(path_exists(in_pool("incomplete")));

  // Slots 7, 3 and 5 are made in that order, so a listing in order of creation would fail the
  // check below.
  incomplete_slot("slot-000000000007");
  write_file(in_pool("slot-000000000007/payload/partial"), "half");
  incomplete_slot("slot-000000000003");
  // This slot has no payload directory at all, unlike the other two.
  fs::create_directories(in_pool("slot-000000000005"));
  fs::create_symlink("missing.json", in_pool("slot-000000000005/slot.json"));  // dangling: still incomplete
  EXPECT_EQ(*list_incomplete_slots(pool.path),
            (std::vector<std::string>{in_pool("slot-000000000003"), in_pool("slot-000000000005"),
                                      in_pool("slot-000000000007")}));

  EXPECT_EQ(*quarantine_incomplete_captures(pool.path), 3u);
  EXPECT_EQ(slot_names(), std::vector<std::string>{"slot-000000000001"});
  // The suffix starts at 0, and the half-written payload moves along with its slot.
  EXPECT_EQ(read_file(in_pool("incomplete/slot-000000000007-0/payload/partial")), "half");
  EXPECT_TRUE(path_exists(in_pool("incomplete/slot-000000000003-0")));
  EXPECT_TRUE(path_exists(in_pool("incomplete/slot-000000000005-0/slot.json")));

  // The number of a quarantined slot is given again, and its second
  // quarantined copy takes the next suffix.
  ASSERT_TRUE(capture_owned_paths_backup(product_descriptor(), pool, target, {}, inputs()));
  incomplete_slot("slot-000000000003");
  // One slot is counted, not two: the capture just made is complete and stays in the pool.
  EXPECT_EQ(*quarantine_incomplete_captures(pool.path), 1u);
  EXPECT_TRUE(path_exists(in_pool("incomplete/slot-000000000003-1")));
  EXPECT_EQ(*list_incomplete_slots(pool.path), std::vector<std::string>{});
}

TEST_F(IncompleteTest, SlotsWhoseRecordCannotBeReadAreSetAsideWithIncompleteOnes) {
  completed_slot("slot-000000000001");
  completed_slot("slot-000000000002");
  // Slot 2 has a record that is not valid JSON, and a payload file that must survive the move.
  write_file(in_pool("slot-000000000002/slot.json"), "{");
  write_file(in_pool("slot-000000000002/payload/kept"), "kept");
  completed_slot("slot-000000000004");
  // This record is valid JSON with a schema version that is not accepted; it gets the same message
  // as the broken text in slot 2.
  write_file(in_pool("slot-000000000004/slot.json"), R"({"schema_version":7})");
  incomplete_slot("slot-000000000005");
  completed_slot("slot-000000000006");
  const std::string elsewhere = in_target("elsewhere.json");
  // The record is moved out and linked back, so following the link would still find a good record.
  // The slot is refused for the link alone.
  fs::rename(in_pool("slot-000000000006/slot.json"), elsewhere);
  fs::create_symlink(elsewhere, in_pool("slot-000000000006/slot.json"));

  // Listed oldest first with why, as the recovery guard names them; the
  // incomplete slot is not among them.
  const UniqueFd held(::open(pool.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto unreadable = list_unreadable_slots_at(product_descriptor(), held.get(), pool.path);
  ASSERT_TRUE(unreadable) << unreadable.error().display();
  std::vector<std::string> listed;
  // display() puts the error code before the message, which is why these expected texts start with
  // "state_unavailable" or "integrity_mismatch".
  for (const auto& slot : *unreadable) listed.push_back(slot.reason.display());
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "state_unavailable: " + in_pool("slot-000000000002/slot.json") +
                            " does not parse as a backup record",
                        "state_unavailable: " + in_pool("slot-000000000004/slot.json") +
                            " does not parse as a backup record",
                        "integrity_mismatch: " + in_pool("slot-000000000006/slot.json") +
                            " is a symbolic link, and the provider's own storage is never reached through one"}));

  auto moved = set_aside_unusable_slots(product_descriptor(), pool.path);
  ASSERT_TRUE(moved) << moved.error().display();
  std::vector<std::pair<std::string, std::string>> seen;
  // `unreadable` is empty for a slot that is merely unfinished; the word "incomplete" is this
  // test's own filler. The reasons carry no error code here, unlike the listing above.
  for (const auto& slot : *moved) seen.emplace_back(slot.moved_to, slot.unreadable.value_or("incomplete"));
  const std::string record2 = in_pool("slot-000000000002/slot.json");
  // One call moves both kinds, and they come back in a single order by slot number, with the
  // unfinished slot 5 between the unreadable 4 and 6.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {in_pool("incomplete/slot-000000000002-0"), record2 + " does not parse as a backup record"},
                      {in_pool("incomplete/slot-000000000004-0"),
                       in_pool("slot-000000000004/slot.json") + " does not parse as a backup record"},
                      {in_pool("incomplete/slot-000000000005-0"), "incomplete"},
                      {in_pool("incomplete/slot-000000000006-0"),
                       in_pool("slot-000000000006/slot.json") +
                           " is a symbolic link, and the provider's own storage is never reached through one"}}));
  // Everything is kept, the link's target untouched, and the pool lists again.
  EXPECT_EQ(read_file(in_pool("incomplete/slot-000000000002-0/payload/kept")), "kept");
  // Only the link went along with slot 6; the file it points to remains in the target.
  EXPECT_TRUE(path_exists(elsewhere));
  EXPECT_EQ(slot_names(), std::vector<std::string>{"slot-000000000001"});
  EXPECT_EQ(list_completed_slots(product_descriptor(), pool.path)->size(), 1u);
  // A second run finds nothing left to move.
  EXPECT_TRUE(set_aside_unusable_slots(product_descriptor(), pool.path)->empty());
}

TEST_F(IncompleteTest, LinksAreListedAndMovedAsideThemselves) {
  completed_slot("slot-000000000001");
  incomplete_slot("slot-000000000002");
  fs::create_directories(in_target("elsewhere"));
  // Slot 4 links to an existing directory and slot 3 to nothing. Both are reported as links, and
  // in number order although 4 is made first.
  fs::create_directory_symlink(in_target("elsewhere"), in_pool("slot-000000000004"));
  fs::create_symlink(in_target("nowhere"), in_pool("slot-000000000003"));
  const UniqueFd held(::open(pool.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto listed = list_unreadable_slots_at(product_descriptor(), held.get(), pool.path);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> unreadable;
  for (const auto& slot : *listed) unreadable.push_back(slot.reason.message);
  const std::string linked = " is a symbolic link, and the provider's own storage is never reached through one";
  EXPECT_EQ(unreadable, (std::vector<std::string>{in_pool("slot-000000000003") + linked,
                                                  in_pool("slot-000000000004") + linked}));
  // The directory behind slot 4 has no slot.json, yet neither linked slot is counted as
  // incomplete.
  EXPECT_EQ(*list_incomplete_slots(pool.path), std::vector<std::string>{in_pool("slot-000000000002")});

  // A record at a link is moved, the link itself, beside the slots and named
  // as they are; a regular file or nothing at all is left alone.
  const std::string journal = control + "/journal.json";
  const std::string state = in_target("OLVENT-TOLO-PROVIDER.json");
  const std::string absent = in_target("absent.json");
  write_file(in_target("elsewhere/state.json"), "theirs");
  fs::create_symlink(in_target("elsewhere/state.json"), state);
  write_file(journal, "{}");
  // This takes the suffix 0 for that file name beforehand, so the link moved below has to become
  // number 1.
  fs::create_directories(in_pool("incomplete/OLVENT-TOLO-PROVIDER.json-0"));
  // The three paths are a regular file, a link and a name that does not exist; just the link is
  // expected back.
  auto moved = set_aside_linked_records(pool.path, {journal, state, absent});
  ASSERT_TRUE(moved) << moved.error().display();
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(moved->front().path, state);
  EXPECT_EQ(moved->front().moved_to, in_pool("incomplete/OLVENT-TOLO-PROVIDER.json-1"));
  EXPECT_EQ(moved->front().reason,
            state + " is a symbolic link, and the provider's own storage is never reached through one");
  // Reading the link at its new place shows that it was renamed and not replaced by a copy of what
  // it points to.
  EXPECT_EQ(fs::read_symlink(in_pool("incomplete/OLVENT-TOLO-PROVIDER.json-1")), in_target("elsewhere/state.json"));
  EXPECT_EQ(read_file(in_target("elsewhere/state.json")), "theirs");
  // symlink_status looks at the name itself; a plain exists() would follow a link and also answer
  // false for one left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(state)));
  EXPECT_EQ(read_file(journal), "{}");
  EXPECT_TRUE(set_aside_linked_records(pool.path, {journal, state})->empty());
}

using RestoreScopeTest = test::PoolTest;

TEST_F(RestoreScopeTest, OwnedPathSlotDigestsEveryPayloadFile) {
  const std::string payload = in_pool("slot-000000000001/payload");
  write_file(payload + "/AGENTS.md", "rules");
  write_file(payload + "/skills/b", "b");
  write_file(payload + "/skills/a", "a");
  fs::create_directories(payload + "/prompts");  // an empty directory adds nothing
  // This file and auth.json are in the payload but not in the expected selection, so the measured
  // scope has to leave both out.
  write_file(payload + "/OLVENT-TOLO-PROVIDER.json", "{}");
  write_file(payload + "/auth.json", "secret");
  SlotRecord record = new_slot_record("slot-000000000001", inputs());

  // The same files alone, digested over the scope the restore must rewrite.
  const std::string plain = in_target("plain");
  write_file(plain + "/AGENTS.md", "rules");
  write_file(plain + "/skills/a", "a");
  write_file(plain + "/skills/b", "b");
  // The paths are named in sorted order, while the payload's "skills/b" was written before
  // "skills/a"; the order of writing must not show in the digest.
  auto expected = digest_tree_selection(plain, {"AGENTS.md", "skills/a", "skills/b"}, {});
  ASSERT_TRUE(expected);
  auto measured = measure_restore_scope(product_descriptor(), payload, record, target);
  ASSERT_TRUE(measured) << measured.error().display();
  EXPECT_EQ(*measured, *expected);

  write_file(payload + "/skills/c", "c");
  // The record is unchanged since the first measurement, so the new digest can come only from the
  // file added to the payload.
  EXPECT_NE(*measure_restore_scope(product_descriptor(), payload, record, target), *expected);
}

TEST_F(RestoreScopeTest, NativeSlotDigestsItsPreviousWrittenPaths) {
  const std::string payload = in_pool("slot-000000000002/payload");
  write_file(payload + "/AGENTS.md", "rules");
  write_file(payload + "/skills/a", "a");
  SlotRecord record = new_slot_record("slot-000000000002", inputs());
  record.schema_version = 2;
  record.native_snapshot = NativeSnapshot{};
  record.previous_written_paths.reset();
  // For a native slot the scope comes from the record: with no written paths recorded, the result
  // equals an empty selection, although the payload holds two files.
  EXPECT_EQ(*measure_restore_scope(product_descriptor(), payload, record, target), *digest_tree_selection(payload, {}, {}));

  record.previous_written_paths = std::vector<std::string>{"skills"};
  EXPECT_EQ(*measure_restore_scope(product_descriptor(), payload, record, target), *digest_tree_selection(payload, {"skills"}, {}));

  // With the target's parent as base, the image is the payload's entry named
  // like the target.
  record.native_snapshot->base_root = BaseRoot::parent;
  // The text differs from that of skills/a one level up, so measuring at the wrong level would
  // give another digest.
  write_file(payload + "/target/skills/a", "other");
  EXPECT_EQ(*measure_restore_scope(product_descriptor(), payload, record, target),
            *digest_tree_selection(payload + "/target", {"skills"}, {}));
  // "/" has no last component, so there is no name to look for beneath the payload.
  auto root = measure_restore_scope(product_descriptor(), payload, record, "/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().display(), "unsupported_native_surface: the native target has no leaf directory");

  EXPECT_EQ(absent_provider_metadata_error(EACCES).display(),
            "recovery_required: cannot restore absent provider metadata: Permission denied");
}

TEST_F(RestoreScopeTest, PayloadReachedThroughALinkIsRefused) {
  // The content a restore would copy lies outside the target.
  const std::string outside = in_target("../outside");
  // The outside file has the name a payload could hold, so following the link would find content
  // instead of failing.
  write_file(outside + "/AGENTS.md", "not mine");
  const std::string linked = " is a symbolic link, and the provider's own storage is never reached through one";
  SlotRecord record = new_slot_record("slot-000000000001", inputs());
  // Opens the payload afresh at each call, because the link is put at a different level each time.
  auto open = [&] { return open_completed_slot_payload(product_descriptor(), pool.path, "slot-000000000001"); };

  completed_slot("slot-000000000001");
  const std::string payload = in_pool("slot-000000000001/payload");
  fs::remove_all(payload);
  fs::create_directory_symlink(outside, payload);
  EXPECT_EQ(open().error().display(), "integrity_mismatch: " + payload + linked);
  // The same link is reported under two codes: opening the payload gives integrity_mismatch, and
  // measuring it gives digest_mismatch.
  EXPECT_EQ(measure_restore_scope(product_descriptor(), payload, record, target).error().display(),
            "digest_mismatch: " + payload + linked);

  // This removes just the link. The payload is then a real directory with a linked file inside,
  // and the error names that file.
  fs::remove(payload);
  fs::create_directories(payload);
  fs::create_symlink(outside + "/AGENTS.md", payload + "/AGENTS.md");
  EXPECT_EQ(measure_restore_scope(product_descriptor(), payload, record, target).error().display(),
            "digest_mismatch: " + payload + "/AGENTS.md" + linked);

  // A whole slot, and a whole control directory, in place by a link.
  fs::remove_all(in_pool("slot-000000000001"));
  fs::create_directory_symlink(outside, in_pool("slot-000000000001"));
  EXPECT_EQ(open().error().display(), "integrity_mismatch: " + in_pool("slot-000000000001") + linked);
  // The link has to go before the slot is built again, or the new slot's files would be written
  // through it into the outside directory.
  fs::remove(in_pool("slot-000000000001"));
  completed_slot("slot-000000000001");
  // The slot itself is sound again by now, so the link higher up, at the control directory, is
  // what the error must name.
  fs::rename(control, in_target("../control"));
  fs::create_directory_symlink(in_target("../control"), control);
  EXPECT_EQ(open().error().display(), "integrity_mismatch: " + control + linked);
}

}  // namespace
}  // namespace tolo
