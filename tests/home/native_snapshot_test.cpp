/*
 * Follows a snapshot through its life: a home's chosen roots are captured with modes and content
 * digests, the result is turned into JSON and digested, a directory is checked against it, its
 * members are copied to a payload, and the payload is put back over the home. Copying and applying
 * refuse a source or payload that changed since capture before they write anything. The tests
 * build their own scratch directories, and several share the layout from lay_out with the root and
 * exclusion lists beside it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "home/native/native_snapshot.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "storage/digest/digest.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::Scratch;
using Paths = std::vector<std::string>;

// A small home: AGENTS.md "hello\n" 0644, skills/ 0755, skills/a/ 0700,
// skills/a/SKILL.md "# a\n" 0600, and the private auth.json.
void lay_out(const Scratch& home) {
  home.write("AGENTS.md", "hello\n", 0644);
  home.write("skills/a/SKILL.md", "# a\n", 0600);
  // The directories get their modes after the file inside them exists. The modes must be exact,
  // because capture records them and the expected JSON and digest depend on them.
  home.mkdir("skills/a", 0700);
  home.mkdir("skills", 0755);
  home.write("auth.json", "secret", 0600);
}

// Unsorted and with "skills" twice: a capture must sort the roots and drop the repeat, giving
// "AGENTS.md", "skills".
const Paths kRoots = {"skills", "AGENTS.md", "skills"};
const Paths kSnapshotExcluded = {"auth.json", ".tolo-setup-system"};

// lstat looks at the entry itself, so a link would not report its target's mode. The mask drops
// the file type but keeps the setuid, setgid and sticky bits.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The expected JSON holds modes in decimal: 0644 is 420, 0755 is 493, 0700 is 448 and 0600 is 384.
// Directories have a null digest, and the excluded names are listed but get no entries. Changing
// the member order, the number format or the layout changes the digest as well.
TEST(NativeSnapshot, CaptureJsonAndDigest) {
  Scratch home;
  lay_out(home);
  auto snapshot = capture_native_snapshot(home.path(), kRoots, kSnapshotExcluded);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(snapshot->base_root, BaseRoot::target);
  // Expected canonical form and digest computed with Python's hashlib and
  // json.dumps(sort_keys=True, separators=(",", ":")).
  EXPECT_EQ(*canonical_json(native_snapshot_to_json(*snapshot)),
            R"({"entries":{"AGENTS.md":{"digest":"sha256:5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03","permissions":420},)"
            R"("skills":{"digest":null,"permissions":493},"skills/a":{"digest":null,"permissions":448},)"
            R"("skills/a/SKILL.md":{"digest":"sha256:fd99dedae7c3f7532f8a65d60f811a05dc9dc3e1c5936b0c554c98aafdad8c10","permissions":384}},)"
            R"("excluded":[".tolo-setup-system","auth.json"],"roots":["AGENTS.md","skills"]})");
  EXPECT_EQ(*native_snapshot_digest(*snapshot), "sha256:349050e6e50395f8dccfcf742a668f07ab0ef05d7b713af605cafaa56d449cde");

  // An empty snapshot has no "base_root" member; a stored "target" reads the
  // same as an absent one, and "parent" is kept.
  NativeSnapshot empty;
  // The compact form keeps the order roots, excluded, entries, while the canonical form above
  // sorts member names. The digest matches the sorted form, so the two are not interchangeable.
  EXPECT_EQ(json::to_compact(native_snapshot_to_json(empty)), R"({"roots":[],"excluded":[],"entries":{}})");
  EXPECT_EQ(*native_snapshot_digest(empty), "sha256:288e7596239a614fd937c7c161980783f03453b61655b4f8001cbbf4bedf6cc6");
  auto with_target = native_snapshot_from_json(*json::read(R"({"base_root":"target","roots":[],"excluded":[],"entries":{}})"));
  ASSERT_TRUE(with_target);
  EXPECT_EQ(*with_target, empty);
  NativeSnapshot parent = *snapshot;
  parent.base_root = BaseRoot::parent;
  auto round = native_snapshot_from_json(native_snapshot_to_json(parent));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, parent);
  // The three refusals in turn: the base root is matched with its exact case, "entries" may not be
  // left out, and an entry needs its permissions even when its digest is null.
  for (const char* bad : {R"({"base_root":"Target","roots":[],"excluded":[],"entries":{}})",
                          R"({"roots":[],"excluded":[]})",
                          R"({"roots":[],"excluded":[],"entries":{"a":{"digest":null}}})"})
    EXPECT_FALSE(native_snapshot_from_json(*json::read(bad))) << bad;
}

TEST(NativeSnapshot, RootsExclusionsAndModes) {
  Scratch home;
  home.write("skills/private/key", "k");
  // The setuid bit is part of what a snapshot keeps, so the mode must come back as 04755 and not
  // 0755.
  home.write("skills/other.md", "o", 04755);
  home.write("auth.json", "x");

  // "skills/private/key" lies both under the root "skills" and under the excluded directory, and
  // it is gone from the captured roots. A root that does not exist stays in the list without an
  // entry, so the snapshot still says that it was asked for.
  auto s = capture_native_snapshot(home.path(), {"skills/private/key", "skills", "missing/root"}, {"skills/private"});
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->roots, (Paths{"missing/root", "skills"}));
  // "skills" holds an excluded path, so it has no entry of its own.
  ASSERT_EQ(s->entries.size(), 1u);
  EXPECT_EQ(s->entries.begin()->first, "skills/other.md");
  EXPECT_EQ(s->entries.begin()->second.permissions, 04755u);

  // Naming a path as both root and excluded is no error: the exclusion wins and the root itself
  // disappears from the list.
  auto excluded_root = capture_native_snapshot(home.path(), {"auth.json"}, {"auth.json"});
  ASSERT_TRUE(excluded_root);
  EXPECT_TRUE(excluded_root->roots.empty());
  EXPECT_TRUE(excluded_root->entries.empty());

  // A ".." is refused as it stands. It is not resolved to "auth.json", which would let a root
  // reach a file by another spelling.
  auto bad = capture_native_snapshot(home.path(), {"skills/../auth.json"}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), R"(integrity_mismatch: invalid relative path in a durable record: "skills/../auth.json")");
}

TEST(NativeSnapshot, RefusesLinksAndSpecialFiles) {
  struct Case {
    std::function<void(const Scratch&)> lay;
    std::string message;
  };
  // A link standing at the root has its own message without a path, while links and FIFOs below a
  // root are named as unsupported entries. The backslash case names just the member,
  // "back\\slash", not its path from the home.
  const std::vector<Case> cases = {
      {[](const Scratch& h) {
         h.mkdir("real");
         h.symlink("real", "skills");
       },
       "integrity_mismatch: native snapshot refuses symbolic links"},
      {[](const Scratch& h) {
         // The same link with a file behind it gives the same refusal, so what the link leads to
         // makes no difference.
         h.mkdir("real");
         h.symlink("real", "skills");
         h.write("real/a", "a");
       },
       "integrity_mismatch: native snapshot refuses symbolic links"},
      {[](const Scratch& h) { h.symlink("../AGENTS.md", "skills/link.md"); },
       "integrity_mismatch: native snapshot refuses unsupported entry skills/link.md"},
      {[](const Scratch& h) { h.fifo("skills/pipe"); },
       "integrity_mismatch: native snapshot refuses unsupported entry skills/pipe"},
      {[](const Scratch& h) { h.write(std::string("skills/bad\xff"), "x"); },
       "integrity_mismatch: native snapshot member name is not UTF-8"},
      {[](const Scratch& h) { h.write("skills/back\\slash", "x"); },
       R"(integrity_mismatch: invalid relative path in a durable record: "back\\slash")"},
  };
  for (const auto& c : cases) {
    Scratch home;
    c.lay(home);
    auto s = capture_native_snapshot(home.path(), {"skills"}, {});
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().display(), c.message);
  }
}

TEST(NativeSnapshot, InventoryCheck) {
  struct Case {
    std::string name;
    std::function<void(const Scratch&)> change;
    // Whether the inventory is still expected to match after the change.
    bool matches;
  };
  // Changes to an excluded file or outside the roots leave the check passing. Under the roots, a
  // new mode alone is enough to fail it, as are new content, an added file and a missing one.
  const std::vector<Case> cases = {
      {"unchanged", [](const Scratch&) {}, true},
      {"private file changed", [](const Scratch& h) { h.write("auth.json", "rotated", 0600); }, true},
      {"outside the roots", [](const Scratch& h) { h.write("notes.txt", "n"); }, true},
      {"mode changed", [](const Scratch& h) { ::chmod(h.at("AGENTS.md").c_str(), 0600); }, false},
      {"content changed", [](const Scratch& h) { h.write("AGENTS.md", "bye\n", 0644); }, false},
      {"file added", [](const Scratch& h) { h.write("skills/a/new.md", "n", 0644); }, false},
      {"file vanished", [](const Scratch& h) { ::unlink(h.at("skills/a/SKILL.md").c_str()); }, false},
  };
  for (const auto& c : cases) {
    Scratch home;
    lay_out(home);
    auto snapshot = capture_native_snapshot(home.path(), kRoots, kSnapshotExcluded);
    ASSERT_TRUE(snapshot);
    // The change comes after the capture, so the check compares the old record with the new
    // directory.
    c.change(home);
    auto checked = check_snapshot_inventory(*snapshot, home.path());
    EXPECT_EQ(bool(checked), c.matches) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().display(), "integrity_mismatch: native snapshot inventory does not match");
    }
  }
}

TEST(NativeSnapshot, CopyKeepsModesAndReadOnlyDirectories) {
  Scratch home;
  lay_out(home);
  // The file is written before its directory becomes 0555, because an ordinary user cannot create
  // a file in a read-only directory. The copy meets the same problem and must still end with the
  // directory at 0555.
  home.write("skills/ro/file.md", "r", 0444);
  home.mkdir("skills/ro", 0555);
  auto snapshot = capture_native_snapshot(home.path(), kRoots, kSnapshotExcluded);
  ASSERT_TRUE(snapshot);

  Scratch payload;
  auto copied = copy_snapshot_members(*snapshot, home.path(), payload.at("payload"));
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(payload.read("payload/skills/a/SKILL.md"), "# a\n");
  EXPECT_EQ(mode_of(payload.at("payload/skills/ro")), 0555u);
  EXPECT_EQ(mode_of(payload.at("payload/skills/a/SKILL.md")), 0600u);
  EXPECT_FALSE(payload.exists("payload/auth.json"));
  // The payload passes the same check as the home, so its members lie at the same relative paths
  // with the same modes and content.
  EXPECT_TRUE(check_snapshot_inventory(*snapshot, payload.at("payload")));

  // A source that no longer matches is refused before anything is written.
  home.write("skills/late.md", "l");
  Scratch other;
  auto refused = copy_snapshot_members(*snapshot, home.path(), other.at("payload"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(other.exists("payload"));
}

TEST(NativeSnapshot, ApplyPutsTheHomeBack) {
  Scratch home;
  lay_out(home);
  home.write("sessions/s1.json", "session");
  const Paths roots = {"AGENTS.md", "skills", "sessions"};
  // "sessions" is both root and excluded, so it is left out of the snapshot and a later apply must
  // not remove or restore anything in it.
  const Paths excluded = {"auth.json", "sessions"};
  auto snapshot = capture_native_snapshot(home.path(), roots, excluded);
  ASSERT_TRUE(snapshot);
  Scratch slot;
  ASSERT_TRUE(copy_snapshot_members(*snapshot, home.path(), slot.at("payload")));

  // The user adds a skill, edits the instructions and drops a file; the
  // private entries change too.
  home.write("skills/new/SKILL.md", "new");
  // Both content and mode change here, so restoring the bytes alone would leave 0600 where the
  // snapshot holds 0644.
  home.write("AGENTS.md", "edited", 0600);
  ::unlink(home.at("skills/a/SKILL.md").c_str());
  home.write("auth.json", "rotated", 0600);
  home.write("sessions/s2.json", "later");

  auto applied = apply_native_snapshot(*snapshot, slot.at("payload"), home.path());
  ASSERT_TRUE(applied) << applied.error().display();
  // The added skill's directory must go too, not just the file in it: an empty directory left
  // behind would be an extra entry in the inventory.
  EXPECT_FALSE(home.exists("skills/new"));
  EXPECT_EQ(home.read("AGENTS.md"), "hello\n");
  EXPECT_EQ(mode_of(home.at("AGENTS.md")), 0644u);
  EXPECT_EQ(home.read("skills/a/SKILL.md"), "# a\n");
  EXPECT_EQ(home.read("auth.json"), "rotated");
  EXPECT_EQ(home.read("sessions/s2.json"), "later");
  EXPECT_TRUE(check_snapshot_inventory(*snapshot, home.path()));

  // A payload edited after capture is refused before the home is touched.
  slot.write("payload/AGENTS.md", "tampered", 0644);
  home.write("skills/new/SKILL.md", "new");
  auto refused = apply_native_snapshot(*snapshot, slot.at("payload"), home.path());
  ASSERT_FALSE(refused);
  // The added file is something a successful apply would have removed, so its presence shows that
  // the refusal came before any deletion.
  EXPECT_TRUE(home.exists("skills/new/SKILL.md"));
}

TEST(NativeSnapshot, PermissionsAreNotSetThroughLinks) {
  Scratch home;
  home.write("target.md", "t", 0644);
  home.symlink("target.md", "link.md");
  // A plain chmod follows links and would have changed target.md, whose mode is therefore checked
  // below.
  auto refused = set_snapshot_member_permissions(home.at("link.md"), 0600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "integrity_mismatch: " + home.at("link.md") + " is a symbolic link and is not chmodded");
  EXPECT_EQ(mode_of(home.at("target.md")), 0644u);
}

}  // namespace
}  // namespace tolo
