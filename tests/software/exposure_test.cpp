/*
 * Exercises how an exposed command is recorded, read back and compared with what is on disk. The
 * tests build up from the manifest text, through bounded reads of single files and links, to the
 * observation of a whole exposure made of the command, its version file and its manifest. An
 * observation can be kept as a snapshot, which later checks compare with the directories and
 * members found then. The larger tests start from an intact exposure in a fresh prefix and alter
 * it, so that a refusal can be traced to that change.
 */
#include <fmt/format.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <tuple>

#include "software/exposure/exposure_manifest.hpp"
#include "software/exposure/exposure_members.hpp"
#include "software/exposure/exposure_observation.hpp"
#include "software/exposure/member_reads.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"
#include "software/support/exposed_prefix.hpp"
#include "support/records_fixture.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::ExposedPrefix;
using test::kPayloadDigest;
using test::Scratch;

const std::string kSoftwareMessage(kSoftwareRecordMessage);
const std::string kDigest(kPayloadDigest);

// Unrelated failures share this one code and message, so a match shows that something was refused
// but not why. Cases that use it should therefore differ from an accepted state in one respect.
// The auto parameter lets it take results with different value types.
bool is_catch_all(const auto& result) {
  return test::failed_with(result, ErrorCode::recovery_required, kSoftwareMessage);
}

TEST(ExposureManifest, WrittenCompactInDeclaredOrder) {
  const exposure::Manifest manifest{1, "1.2.0", exposure::forward_slashes("1.2.0\\tolo\\tolo"), kDigest};
  // The whole text is compared, so member order and the lack of spaces are part of the format. The
  // executable was given with backslashes and must appear with forward slashes.
  EXPECT_EQ(exposure::write_exposure_manifest_json(manifest),
            R"({"schema_version":1,"version":"1.2.0","executable":"1.2.0/tolo/tolo","executable_sha256":")" + kDigest +
                "\"}");
  EXPECT_EQ(exposure::deserialize_exposure_manifest(exposure::write_exposure_manifest_json(manifest)), manifest);
}

TEST(ExposureManifest, ReadInEitherFormAndRefusedWhenMalformed) {
  // The digest with its JSON quotes, ready to be spliced into both the object and the array form.
  const std::string d = "\"" + kDigest + "\"";
  const exposure::Manifest expected{1, "1.2.0", "1.2.0/tolo/tolo", kDigest};
  for (
      const std::string& accepted : {
          R"({"executable":"1.2.0/tolo/tolo","version":"1.2.0","executable_sha256":)" + d + R"(,"schema_version":1})",
          R"({"schema_version":1,"note":{"x":[1,2]},"version":"1.2.0","executable":"1.2.0/tolo/tolo","executable_sha256":)" +
              d + "}",
          R"( [1,"1.2.0","1.2.0/tolo/tolo",)" + d + "]\n",
      })
    EXPECT_EQ(exposure::deserialize_exposure_manifest(accepted), expected) << accepted;

  // Decoded here; callers judge the schema.
  EXPECT_EQ(exposure::deserialize_exposure_manifest(test::manifest_json("1.2.0", "1.2.0/tolo/tolo", kDigest, 2))
                ->schema_version,
            2u);

  // An object must have each of the four members once and with the right type, and an array must
  // have exactly four elements, so three and five both fail. 4294967296 is one more than the
  // largest 32-bit unsigned number and must not wrap to 0. Text after the closing brace is
  // refused, though the accepted array above ends in a line break.
  for (const char* refused : {
           R"({"schema_version":1,"version":"1.2.0","version":"1.2.0","executable":"e","executable_sha256":"d"})",
           R"({"schema_version":1,"version":"1.2.0","executable":"e"})",
           R"({"schema_version":"1","version":"1.2.0","executable":"e","executable_sha256":"d"})",
           R"({"schema_version":4294967296,"version":"1.2.0","executable":"e","executable_sha256":"d"})",
           R"({"schema_version":1,"version":"1.2.0","executable":"e","executable_sha256":"d"} x)",
           R"([1,"1.2.0","e"])",
           R"([1,"1.2.0","e","d",5])",
           "not json",
       })
    EXPECT_FALSE(exposure::deserialize_exposure_manifest(refused).has_value()) << refused;
}

TEST(ExposureMembers, NamesAndPathsOfOneCommand) {
  // The order is fixed: command, version file, manifest. Later tests index entries 0, 1 and 2 by
  // it, and the path list puts the version directory in front.
  const ExposureNames names = build_exposure_member_names("tolo");
  EXPECT_EQ(names.names, (std::array<std::string, 3>{"tolo", ".tolo.version", ".tolo.manifest.json"}));
  EXPECT_EQ(build_exposure_member_paths("tolo", "1.2.0"),
            (std::array<std::string, 4>{"1.2.0", "bin/tolo", "bin/.tolo.version", "bin/.tolo.manifest.json"}));
}

TEST(MemberReads, BoundedFileReadsOnlyOneStableRegularFile) {
  Scratch dir;
  // These two sizes sit on either side of the 1024-byte limit used below: a file of exactly the
  // limit is read, one byte more is refused.
  dir.write("exact", std::string(1024, 'x'));
  dir.write("over", std::string(1025, 'x'));
  dir.write("target", "1.2.0");
  dir.symlink(dir.at("target"), "link");
  dir.write("linked", "1.2.0");
  // A hard link gives the file two names. Reading "second" is refused for that reason alone, as
  // its content is short and it is a regular file.
  ASSERT_EQ(::link(dir.at("linked").c_str(), dir.at("second").c_str()), 0);
  dir.fifo("fifo");
  dir.mkdir("directory");
  UniqueFd fd = test::open_directory(dir.path());

  auto exact = read_bounded_file_at(fd.get(), "exact", 1024);
  ASSERT_TRUE(exact.has_value() && exact->has_value());
  EXPECT_EQ(**exact, std::string(1024, 'x'));
  // Absence is not a failure: the outer result succeeds and the inner optional is empty. Callers
  // have to test both levels before they use the content.
  auto absent = read_bounded_file_at(fd.get(), "absent", 1024);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  // A FIFO is refused at once, never waited on.
  for (const char* name : {"over", "link", "second", "fifo", "directory", "../exact"})
    EXPECT_TRUE(is_catch_all(read_bounded_file_at(fd.get(), name, 1024))) << name;
}

TEST(MemberReads, StampsALinkByItsTargetAndAFileByItsDigest) {
  Scratch dir;
  dir.write("file", test::kPayload, 0640);
  dir.symlink("/p/1.2.0/tolo/tolo", "link");
  dir.mkdir("directory");
  dir.fifo("fifo");
  UniqueFd fd = test::open_directory(dir.path());

  auto file = read_bounded_member(fd.get(), "file", 16384);
  ASSERT_TRUE(file.has_value() && file->has_value());
  const Identity id = dir.identity("file");
  // The stamp holds device, inode, length, mode, whether it is a link, and content. For a regular
  // file the content is the digest of its bytes, here the 8 bytes of the payload.
  EXPECT_EQ(**file, (exposure::Stamp{id.device, id.inode, 8, 0640, false, kDigest}));

  // A link is not followed. Its content is the target text itself and its length that of the text,
  // 18 characters for /p/1.2.0/tolo/tolo.
  auto link = read_bounded_member(fd.get(), "link", 16384);
  ASSERT_TRUE(link.has_value() && link->has_value());
  EXPECT_TRUE((*link)->link);
  EXPECT_EQ((*link)->content, "/p/1.2.0/tolo/tolo");
  EXPECT_EQ((*link)->length, 18u);
  EXPECT_EQ((*link)->device, dir.identity("link").device);

  auto absent = read_bounded_member(fd.get(), "absent", 16384);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  // The large limit makes sure that the directory is refused for its type and not for its size.
  // The last case sets the limit to 7, one short of the 8-byte payload.
  EXPECT_TRUE(is_catch_all(read_bounded_member(fd.get(), "directory", 1 << 20)));
  EXPECT_TRUE(is_catch_all(read_bounded_member(fd.get(), "fifo", 16384)));
  EXPECT_TRUE(is_catch_all(read_bounded_member(fd.get(), "file", 7)));
}

TEST(MemberReads, PayloadIsHashedThroughTheDescriptorItStaysOpenOn) {
  Scratch dir;
  dir.write("v/tolo/tolo", test::kPayload);
  dir.mkdir("elsewhere");
  dir.symlink(dir.at("v"), "linked");
  dir.fifo("v/fifo");
  UniqueFd root = test::open_directory(dir.path());

  auto payload = observe_regular_payload(root.get(), "v//tolo/./tolo");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->digest, kDigest);
  EXPECT_EQ(payload->length, 8u);
  // The open file is the one hashed, whatever the name leads to now.
  dir.write("replacement", "other bytes\n");
  // The rename puts another inode at the name, while the open descriptor keeps referring to the
  // file that was hashed.
  ASSERT_EQ(::rename(dir.at("replacement").c_str(), dir.at("v/tolo/tolo").c_str()), 0);
  // The zeroed buffer is larger than the payload, so the 8 bytes read are followed by a NUL and
  // can be turned into a string. Reading with pread from offset 0 does not depend on where hashing
  // left the file position.
  char bytes[16] = {};
  EXPECT_EQ(::pread(payload->file.get(), bytes, sizeof bytes, 0), 8);
  EXPECT_EQ(std::string(bytes), test::kPayload);
  EXPECT_TRUE(::fcntl(payload->file.get(), F_GETFD) & FD_CLOEXEC);

  // linked/tolo/tolo leads to the same file as v/tolo/tolo, yet it is refused because a directory
  // on the way is a link.
  for (const char* path : {"linked/tolo/tolo", "v/fifo", "v/tolo", "../v/tolo/tolo", "/v/tolo/tolo", "v/missing"})
    EXPECT_FALSE(observe_regular_payload(root.get(), path).has_value()) << path;
}

// An exposure of 1.2.0 under a fresh prefix, observed through held handles.
struct Observed {
  ExposedPrefix prefix;
  Observed() {
    prefix.install("1.2.0");
    prefix.expose("1.2.0");
  }
  // The directories are opened anew for each call and closed on return, so a case may alter the
  // prefix between construction and observation.
  Result<std::optional<ObservedExposure>> observe() const {
    UniqueFd root = test::open_directory(prefix.path());
    UniqueFd bin = test::open_directory(prefix.at("bin"));
    return observe_current_exposure(prefix.path(), root.get(), bin.get(), "tolo");
  }
  // Takes the same inputs as observe but reports a damaged exposure as a value with a flag, where
  // observe gives an error.
  Result<FoundExposure> find() const {
    UniqueFd root = test::open_directory(prefix.path());
    UniqueFd bin = test::open_directory(prefix.at("bin"));
    return find_exposure(prefix.path(), root.get(), bin.get(), "tolo");
  }
};

TEST(ExposureObservation, AWholeExposureIsObservedWithItsManifest) {
  Observed o;
  auto observed = o.observe();
  ASSERT_TRUE(observed.has_value() && observed->has_value());
  EXPECT_EQ((*observed)->manifest, (exposure::Manifest{1, "1.2.0", "1.2.0/tolo/tolo", kDigest}));
  const auto& entries = (*observed)->entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "tolo");
  EXPECT_TRUE(entries[0].stamp->link);
  // The stamp carries the absolute path written in the link, whereas the manifest records the
  // executable relative to the prefix.
  EXPECT_EQ(entries[0].stamp->content, o.prefix.at("1.2.0/tolo/tolo"));
  EXPECT_EQ(entries[1].name, ".tolo.version");
  EXPECT_EQ(entries[2].name, ".tolo.manifest.json");
  EXPECT_EQ(entries[2].stamp->mode, 0600u);
}

TEST(ExposureObservation, AcceptedAndRefusedExposures) {
  const std::string m = "bin/.tolo.manifest.json";
  const std::vector<std::pair<const char*, std::function<void(const ExposedPrefix&)>>> accepted = {
      {"regular copy of the executable",
       [](const ExposedPrefix& p) {
         ::unlink(p.at("bin/tolo").c_str());
         // The link was removed first, so this makes a separate regular file and leaves the
         // installed executable as it was. A copy is accepted because its bytes have the recorded
         // digest.
         test::write_file(p.at("bin/tolo"), test::kPayload, 0755);
       }},
      {"link written with a doubled separator and a dot",
       [](const ExposedPrefix& p) {
         ::unlink(p.at("bin/tolo").c_str());
         // The target is compared after empty and single-dot components are dropped, so this
         // spelling equals the recorded executable.
         ASSERT_EQ(::symlink((p.path() + "//1.2.0/./tolo/tolo").c_str(), p.at("bin/tolo").c_str()), 0);
       }},
      {"manifest members in another order with an extra one",
       [](const ExposedPrefix& p) {
         p.write_manifest(R"({"executable_sha256":")" + kDigest +
                          R"(","x":0,"executable":"1.2.0/tolo/tolo","version":"1.2.0","schema_version":1})");
       }},
  };
  for (const auto& [name, change] : accepted) {
    // A new prefix for every case keeps one change from affecting the next.
    Observed o;
    change(o.prefix);
    auto observed = o.observe();
    EXPECT_TRUE(observed.has_value() && observed->has_value()) << name;
    EXPECT_FALSE(o.find().value().damaged) << name;
  }

  // Each refused exposure is damaged, which a repair takes as found, unless
  // a member cannot be read as a link or a stable regular file within its
  // limit, which stays an error.
  const bool damaged = true;
  // The last element says what find must give: damaged for a flagged value, its negation for an
  // error. Observe must fail in both kinds. For the version file, a wrong line end is damage, but
  // 1025 bytes exceed its limit and remain an error.
  const std::vector<std::tuple<const char*, std::function<void(const ExposedPrefix&)>, bool>> refused = {
      {"only the version file",
       [](const ExposedPrefix& p) {
         ::unlink(p.at("bin/tolo").c_str());
         ::unlink(p.at("bin/.tolo.manifest.json").c_str());
       },
       damaged},
      {"version file with a line end",
       [](const ExposedPrefix& p) { test::write_file(p.at("bin/.tolo.version"), "1.2.0\n", 0600); }, damaged},
      {"version file of 1025 bytes",
       [](const ExposedPrefix& p) { test::write_file(p.at("bin/.tolo.version"), std::string(1025, '1'), 0600); },
       !damaged},
      {"manifest with a repeated member",
       [](const ExposedPrefix& p) {
         p.write_manifest(
             R"({"schema_version":1,"schema_version":1,"version":"1.2.0","executable":"1.2.0/tolo/tolo","executable_sha256":")" +
             kDigest + "\"}");
       },
       damaged},
      {"schema 2",
       [](const ExposedPrefix& p) { p.write_manifest(test::manifest_json("1.2.0", "1.2.0/tolo/tolo", kDigest, 2)); },
       damaged},
      {"executable outside the version's tree",
       [](const ExposedPrefix& p) {
         // The other version is installed with the same default bytes, so the digest still matches
         // and only the path, which lies outside 1.2.0, is wrong.
         p.install("2.0.0");
         p.write_manifest(test::manifest_json("1.2.0", "2.0.0/tolo/tolo", kDigest));
       },
       damaged},
      {"executable with other bytes", [](const ExposedPrefix& p) { p.install("1.2.0", "changed\n"); }, damaged},
      {"executable gone", [](const ExposedPrefix& p) { ::unlink(p.at("1.2.0/tolo/tolo").c_str()); }, damaged},
      {"command a link to the same bytes elsewhere",
       [](const ExposedPrefix& p) {
         // The bytes and their digest are the recorded ones, so this fails only because the link
         // names a path other than the manifest's executable.
         p.install("copy");
         ::unlink(p.at("bin/tolo").c_str());
         ASSERT_EQ(::symlink(p.at("copy/tolo/tolo").c_str(), p.at("bin/tolo").c_str()), 0);
       },
       damaged},
      {"command a copy with other bytes",
       [](const ExposedPrefix& p) {
         ::unlink(p.at("bin/tolo").c_str());
         test::write_file(p.at("bin/tolo"), "changed\n", 0755);
       },
       damaged},
      {"member a directory",
       [](const ExposedPrefix& p) {
         ::unlink(p.at("bin/.tolo.version").c_str());
         ASSERT_EQ(::mkdir(p.at("bin/.tolo.version").c_str(), 0755), 0);
       },
       damaged},
      {"version file a link to the same bytes",
       [](const ExposedPrefix& p) {
         test::write_file(p.at("elsewhere"), "1.2.0", 0600);
         ::unlink(p.at("bin/.tolo.version").c_str());
         // A link can be stamped by its target, which makes this damage that find can describe.
         // The FIFO below yields no stamp and so stays an error.
         ASSERT_EQ(::symlink(p.at("elsewhere").c_str(), p.at("bin/.tolo.version").c_str()), 0);
       },
       damaged},
      {"member a FIFO",
       [](const ExposedPrefix& p) {
         ::unlink(p.at("bin/.tolo.version").c_str());
         ASSERT_EQ(::mkfifo(p.at("bin/.tolo.version").c_str(), 0600), 0);
       },
       !damaged},
  };
  for (const auto& [name, change, is_damage] : refused) {
    Observed o;
    change(o.prefix);
    EXPECT_TRUE(is_catch_all(o.observe())) << name;
    auto found = o.find();
    if (!is_damage) {
      EXPECT_TRUE(is_catch_all(found)) << name;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_TRUE(found->damaged) << name;
    // As found: a missing member has no stamp, the others theirs.
    // A directory is stamped by its identity alone.
    for (const ExposureEntry& entry : found->entries) {
      // lstat looks at the name itself. With the executable gone, bin/tolo is a dangling link that
      // still counts as present and must have a stamp; stat would report it missing.
      struct stat st {};
      EXPECT_EQ(entry.stamp.has_value(), ::lstat(o.prefix.at("bin/" + entry.name).c_str(), &st) == 0) << name;
      if (!entry.stamp) continue;
      EXPECT_EQ(entry.stamp->directory, S_ISDIR(st.st_mode)) << name;
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(*entry.stamp, exposure::directory_stamp(identity_of(st))) << name;
      }
    }
  }
}

// The prefix held open once, as a command holds it.
struct HeldPrefix {
  explicit HeldPrefix(const std::string& at_path) : path(at_path), fd(test::open_directory(at_path)) {}
  // This lends the descriptor number and keeps ownership, so the object must outlive the use. The
  // tests often call it on a temporary, which lives until the full expression containing the call
  // has ended.
  PrefixAt at() const { return {path, fd.get()}; }
  std::string path;
  UniqueFd fd;
};

TEST(ExposureObservation, AFreshPrefixGetsBinAndAnEmptySnapshot) {
  ExposedPrefix prefix;
  auto snapshot = ensure_bin_and_observe_exposure(HeldPrefix(prefix.path()).at(), "tolo", "tolo/tolo");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  EXPECT_TRUE(prefix.scratch().exists("p/bin"));
  EXPECT_EQ(snapshot->root_identity, prefix.scratch().identity("p"));
  EXPECT_EQ(snapshot->bin_identity, prefix.scratch().identity("p/bin"));
  // Three names without stamps are a valid snapshot, meaning that nothing is exposed yet. The
  // names stay in the list, so positions are the same as for a full exposure.
  EXPECT_EQ(snapshot->entries,
            (std::vector<ExposureEntry>{
                {"tolo", std::nullopt}, {".tolo.version", std::nullopt}, {".tolo.manifest.json", std::nullopt}}));
  // A command must be a single name, and the executable's path must not climb out of the version
  // directory; both are refused even though the prefix itself is in order.
  EXPECT_TRUE(is_catch_all(ensure_bin_and_observe_exposure(HeldPrefix(prefix.path()).at(), "bin/tolo", "tolo/tolo")));
  EXPECT_TRUE(is_catch_all(ensure_bin_and_observe_exposure(HeldPrefix(prefix.path()).at(), "tolo", "../tolo")));
}

TEST(ExposureObservation, ASnapshotStaysCurrentUntilAMemberChanges) {
  Observed o;
  auto snapshot = ensure_bin_and_observe_exposure(HeldPrefix(o.prefix.path()).at(), "tolo", "tolo/tolo");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  ASSERT_TRUE(snapshot->entries[0].stamp && snapshot->entries[2].stamp);
  EXPECT_TRUE(check_exposure_current(*snapshot, HeldPrefix(o.prefix.path()).at(), "tolo").has_value());

  UniqueFd root = test::open_directory(o.prefix.path());
  UniqueFd bin = test::open_directory(o.prefix.at("bin"));
  EXPECT_TRUE(
      open_bound_directories(HeldPrefix(o.prefix.path()).at(), snapshot->root_identity, snapshot->bin_identity, root.get(), bin.get())
          .has_value());
  // The bin descriptor is passed in place of the root one. Both are open directories, so the
  // refusal comes from comparing identities.
  EXPECT_TRUE(is_catch_all(
      open_bound_directories(HeldPrefix(o.prefix.path()).at(), snapshot->root_identity, snapshot->bin_identity, bin.get(), bin.get())));

  // The same bytes under a new inode are a change.
  test::write_file(o.prefix.at("bin/.tolo.version.new"), "1.2.0", 0600);
  ASSERT_EQ(::rename(o.prefix.at("bin/.tolo.version.new").c_str(), o.prefix.at("bin/.tolo.version").c_str()), 0);
  EXPECT_TRUE(is_catch_all(check_exposure_current(*snapshot, HeldPrefix(o.prefix.path()).at(), "tolo")));
}

TEST(ExposureObservation, AFileFoundAtTheCommandStaysCurrentWhileItIsTheSameFile) {
  // A program of the user's at bin/tolo may rewrite itself in place; only
  // another object at the name is a change.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
      {"rewritten in place, longer", [](const std::string& path) {
         UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
         ASSERT_TRUE(file);
         // Appending 10 bytes changes the length and digest but keeps the inode, which is what
         // makes this the case that stays current.
         ASSERT_EQ(::write(file.get(), "echo more\n", 10), 10);
       }},
      {"replaced by a file with the same bytes", [](const std::string& path) {
         test::write_file(path + ".new", "#!/bin/sh\necho mine\n", 0755);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       }},
      {"replaced by a link", [](const std::string& path) {
         ::unlink(path.c_str());
         ASSERT_EQ(::symlink("elsewhere", path.c_str()), 0);
       }},
      {"gone", [](const std::string& path) { ::unlink(path.c_str()); }},
  };
  // The index matters: case 0 is the one expected to stay current, so new cases belong after it.
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& [name, change] = cases[k];
    Observed o;
    ::unlink(o.prefix.at("bin/tolo").c_str());
    // A program with bytes other than those in the manifest makes the exposure damaged, which is
    // why the finding form is used here and not the strict observation.
    test::write_file(o.prefix.at("bin/tolo"), "#!/bin/sh\necho mine\n", 0755);
    auto found = ensure_bin_and_find_exposure(HeldPrefix(o.prefix.path()).at(), "tolo", "tolo/tolo");
    ASSERT_TRUE(found.has_value() && found->damaged) << name;
    change(o.prefix.at("bin/tolo"));
    // The mode as_found goes with a snapshot of a damaged exposure: the command's file is held to
    // its identity, not to its length or digest.
    auto current = check_exposure_current(found->snapshot, HeldPrefix(o.prefix.path()).at(), "tolo", SnapshotStamps::as_found);
    if (k == 0)
      EXPECT_TRUE(current.has_value()) << name;
    else
      EXPECT_TRUE(is_catch_all(current)) << name;
  }
}

TEST(ExposureObservation, MalformedSnapshotsAreRefused) {
  Observed o;
  const Snapshot good = *ensure_bin_and_observe_exposure(HeldPrefix(o.prefix.path()).at(), "tolo", "tolo/tolo");
  // The unchanged snapshot has to pass first; otherwise the refusals below would prove nothing
  // about the changes.
  ASSERT_TRUE(verify_exposure_snapshot(good, HeldPrefix(o.prefix.path()).at(), "tolo").has_value());
  // Stamps must be present for all three members or for none, so removing one is refused. The
  // version file may have at most 1024 bytes. Octal 010000 is the first bit above 07777, the range
  // of permission bits.
  const std::vector<std::pair<const char*, std::function<void(Snapshot&)>>> cases = {
      {"version file recorded as a link", [](Snapshot& s) { s.entries[1].stamp->link = true; }},
      {"manifest content not a digest", [](Snapshot& s) { s.entries[2].stamp->content = "sha256:ABC"; }},
      {"stamps for two members", [](Snapshot& s) { s.entries[2].stamp.reset(); }},
      {"a member out of order", [](Snapshot& s) { std::swap(s.entries[1], s.entries[2]); }},
      {"a fourth entry", [](Snapshot& s) { s.entries.push_back(s.entries[0]); }},
      {"version file over its limit", [](Snapshot& s) { s.entries[1].stamp->length = 1025; }},
      {"mode beyond permission bits", [](Snapshot& s) { s.entries[0].stamp->mode = 010000; }},
      {"another bin directory", [](Snapshot& s) { s.bin_identity.inode += 1; }},
  };
  for (const auto& [name, change] : cases) {
    // Changes are made to a copy, so good remains valid for the following cases.
    Snapshot snapshot = good;
    change(snapshot);
    EXPECT_TRUE(is_catch_all(verify_exposure_snapshot(snapshot, HeldPrefix(o.prefix.path()).at(), "tolo"))) << name;
  }
  // Taken in another prefix directory: this one was moved or copied.
  Snapshot moved = good;
  moved.root_identity.inode += 1;
  const std::string path = o.prefix.path();
  // This message adds the reason and the remedy after the common text, so it is compared in full
  // instead of through is_catch_all.
  EXPECT_TRUE(test::failed_with(verify_exposure_snapshot(moved, HeldPrefix(path).at(), "tolo"), ErrorCode::recovery_required,
                                fmt::format("{}; {} is not the directory its records were written for: its directory identity differs, so it was moved "
        "or copied into place, and its records cannot be carried over to it; install into a new prefix, or "
        "delete {} and plan and apply software_install again", kSoftwareMessage, path, path)));
}

}  // namespace
}  // namespace tolo
