#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <array>

#include "platform/sha256.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/target.hpp"
#include "storage/tree/file_digest.hpp"
#include "storage/tree/tree_digest.hpp"
#include "storage/tree/tree_entry.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::failed_with;
using test::Scratch;

// Expected digests were computed independently from the framing rule
// (path NUL kind NUL value NUL per entry, sorted by path bytes) with:
//   def tree(entries):
//     m = hashlib.sha256()
//     for p, k, v in sorted(entries, key=lambda e: e[0].encode()):
//       m.update(p.encode() + b"\0" + k.encode() + b"\0" + v.encode() + b"\0")
//     return "sha256:" + m.hexdigest()
constexpr std::string_view kEmpty = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// tree([("d","dir",""), ("d/a","file:x",sha("hello\n")), ("d/l","link","a")])
constexpr std::string_view kExecutableTree = "sha256:a0e4ae0ba7cafc6787bf5951bc43ffa5d921021ca5da51731907d92055e3bb85";
// The same with "file:-" for d/a.
constexpr std::string_view kPlainTree = "sha256:645a297cc8fca971c837eee29fc104a54e416033591efc9ac8a5b569a815d56a";
// tree([("a","dir",""), ("a-b","file:-",sha("x")), ("a/b","file:-",sha("y"))])
constexpr std::string_view kByteOrderTree = "sha256:8ff2126e754d7e1d5a0065f77ac30dff7043f233213347b67503afbee49b6b26";
// tree([(".staging","file:-",sha("s")), ("..staging","file:-",sha("t")), ("keep","dir","")])
constexpr std::string_view kStagingTree = "sha256:53fc94f0ff96bf946c531a2f2b18af272fbf1e434f2cc09be33cbe9b2905617f";
// tree([("bad","link","\ufffdx")])
constexpr std::string_view kLossyLinkTree = "sha256:908ad7956af728b7f37c671a79091259c63b58d8b600507c4da17cdb314616cd";

void build_d(const Scratch& s, mode_t mode) {
  s.write("root/d/a", "hello\n", mode);
  s.symlink("a", "root/d/l");
}

TEST(TreeDigest, KindsLinksAndExecuteBits) {
  Scratch s;
  build_d(s, 0755);
  const std::string root = s.at("root");
  EXPECT_EQ(*digest_tree_selection(root, {"d"}, {}), kExecutableTree);

  // Times and other permission bits do not count; the execute bits do.
  const timeval times[2] = {{1, 0}, {2, 0}};
  ASSERT_EQ(::utimes(s.at("root/d/a").c_str(), times), 0);
  ::chmod(s.at("root/d/a").c_str(), 0700);
  EXPECT_EQ(*digest_tree_selection(root, {"d"}, {}), kExecutableTree);
  ::chmod(s.at("root/d/a").c_str(), 0644);
  EXPECT_EQ(*digest_tree_selection(root, {"d"}, {}), kPlainTree);
}

TEST(TreeDigest, SortsByBytesAndSkipsStagingNames) {
  Scratch s;
  s.write("bytes/a-b", "x");
  s.write("bytes/a/b", "y");
  EXPECT_EQ(*digest_plain_tree(s.at("bytes")), kByteOrderTree);

  s.write("staging/.staging", "s");
  s.write("staging/..staging", "t");
  s.write("staging/.a.staging", "skipped");
  s.write("staging/keep/.settings.json.staging", "skipped");
  s.mkdir("staging/.dir.staging/anything");
  EXPECT_EQ(*digest_plain_tree(s.at("staging")), kStagingTree);

  s.symlink("\xffx", "lossy/bad");
  EXPECT_EQ(*digest_plain_tree(s.at("lossy")), kLossyLinkTree);
}

TEST(TreeDigest, SelectionRootNamesNestingAndAbsence) {
  Scratch s;
  build_d(s, 0755);
  s.write("root/.tolo-setup-system/target.lock", "");
  s.write("root/sessions/x", "private");
  const ResolvedTarget target{s.at("root"), ".tolo-setup-system"};
  const std::vector<std::string> extra{"sessions"};

  EXPECT_EQ(*digest_directory_tree(target, {}, extra), kEmpty);
  EXPECT_EQ(*digest_directory_tree(target, {".tolo-setup-system", "sessions", "missing"}, extra), kEmpty);
  EXPECT_EQ(*digest_directory_tree(target, {"d", "d/a", "d", "missing/x"}, extra), kExecutableTree);
  // A selected path below a root name is still measured.
  EXPECT_NE(*digest_directory_tree(target, {"sessions/x"}, extra), kEmpty);

  // The whole root as one selection leaves the root names out at the top.
  auto whole = digest_directory_tree(target, {"."}, extra);
  ASSERT_TRUE(whole);
  s.write("root/sessions/y", "more private");
  s.write("root/.tolo-setup-system/journal.json", "{}");
  EXPECT_EQ(*digest_directory_tree(target, {"."}, extra), *whole);
  s.write("root/d/b", "");
  EXPECT_NE(*digest_directory_tree(target, {"."}, extra), *whole);

  EXPECT_TRUE(failed_with(digest_tree_selection(s.at("root/d/a"), {"x"}, {}), ErrorCode::invalid_target,
                          s.at("root/d/a") + " is not a directory"));
}

// The framing rule computed here, apart from the walk: entries sorted by
// path bytes, path NUL kind NUL value NUL each.
std::string framed_digest(std::vector<std::array<std::string, 3>> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
  Sha256 sha;
  for (const auto& [path, kind, value] : entries) {
    for (const std::string& part : {path, kind, value}) {
      sha.update(part);
      sha.update(std::string_view("\0", 1));
    }
  }
  return digest_text(sha.finish());
}

// A tree large enough that its files are hashed on several threads, handed
// over a batch at a time: many files to a directory, files listed before
// and after subdirectories, empty files and files around the read buffer's
// size. The digest is that of every entry, whole or selected by parts.
TEST(TreeDigest, LargeTreesDigestEveryEntryWhateverTheHandOver) {
  Scratch s;
  std::vector<std::array<std::string, 3>> entries;
  const std::size_t sizes[] = {0, 1, 4095, 65535, 65536, 65537, 200'003};
  for (int d = 0; d < 4; ++d) {
    const std::string dir = "t/d" + std::to_string(d);
    entries.push_back({"d" + std::to_string(d), "dir", ""});
    for (int f = 0; f < (d == 1 ? 150 : 40); ++f) {
      const std::string name = (f % 7 == 0 ? "sub" + std::to_string(f) + "/" : "") + "f" + std::to_string(f);
      if (f % 7 == 0) entries.push_back({"d" + std::to_string(d) + "/sub" + std::to_string(f), "dir", ""});
      std::string content(sizes[(f + d) % std::size(sizes)], '\0');
      for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + f + d) % 26);
      const bool executable = (f + d) % 5 == 0;
      s.write(dir + "/" + name, content, executable ? 0755 : 0644);
      entries.push_back({"d" + std::to_string(d) + "/" + name, executable ? "file:x" : "file:-",
                         digest_text(Sha256::of(content))});
    }
  }
  EXPECT_EQ(*digest_plain_tree(s.at("t")), framed_digest(entries));
  EXPECT_EQ(*digest_tree_selection(s.at("t"), {"d0", "d1", "d2", "d3"}, {}), framed_digest(entries));

  // Selected one file at a time, as an apply measures what it wrote.
  std::vector<std::string> files;
  std::vector<std::array<std::string, 3>> file_entries;
  for (const auto& entry : entries)
    if (entry[1] != "dir") {
      files.push_back(entry[0]);
      file_entries.push_back(entry);
    }
  EXPECT_EQ(*digest_tree_selection(s.at("t"), files, {}), framed_digest(file_entries));
}

// Files just written are described from what was written, as the digest
// would read them; anything the status contradicts, and any selection the
// digest would treat otherwise, leaves it to the digest.
TEST(TreeDigest, WrittenFilesAsTheDigestReadsThem) {
  Scratch s;
  const ResolvedTarget target{s.at("root"), ".tolo-setup-system"};
  const std::vector<std::string> extra{"auth.json"};
  auto written = [&](std::string path, std::string_view content, mode_t mode) {
    s.write("root/" + path, content, mode);
    return WrittenFile{std::move(path), FileContent{digest_text(Sha256::of(content)), content.size()}};
  };
  std::vector<WrittenFile> files{written("skills/b/x", "x", 0644), written("AGENTS.md", "notes", 0644),
                                 written("skills/a-b", "", 0755), written("skills/a/y", "yy", 0700),
                                 written("auth.json", "private", 0600)};
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.path);
  const DigestText read = *digest_directory_tree(target, paths, extra);
  EXPECT_EQ(digest_written_files(target, files, extra), read);
  EXPECT_EQ(digest_written_files(target, {}, extra), kEmpty);

  // The kind is the mode's on disk, whatever mode was asked for.
  ::chmod(s.at("root/AGENTS.md").c_str(), 0755);
  EXPECT_EQ(digest_written_files(target, files, extra), *digest_directory_tree(target, paths, extra));
  EXPECT_NE(*digest_directory_tree(target, paths, extra), read);

  struct Case {
    const char* what;
    std::vector<WrittenFile> files;
  };
  s.write("root/other", "x");
  ASSERT_EQ(::link(s.at("root/other").c_str(), s.at("root/alias").c_str()), 0);
  s.symlink("AGENTS.md", "root/link");
  s.mkdir("root/dir");
  const FileContent x{digest_text(Sha256::of("x")), 1};
  const std::vector<Case> cases{
      {"another size on disk", {{"AGENTS.md", FileContent{files[1].content.digest, 4}}}},
      {"one file under two names", {{"other", x}, {"alias", x}}},
      {"a link", {{"link", x}}},
      {"a directory", {{"dir", x}}},
      {"absent", {{"missing", x}}},
      {"twice", {{"other", x}, {"other", x}}},
      {"beneath another", {{"other", x}, {"other/y", x}}},
      {"not plain", {{"./other", x}}},
      {"an empty name", {{"skills//x", x}}},
      {"no digest text", {{"other", FileContent{"sha256:X", 1}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_written_files(target, c.files, extra), std::nullopt) << c.what;
}

// The status a writer took of its files in place is taken as it is: the
// kind comes from it, and nothing is looked up again (a status that says
// otherwise than the disk wins); a status that contradicts what was
// written leaves it to the digest.
TEST(TreeDigest, WrittenStatusesAreTakenAsTheWriterSawThem) {
  Scratch s;
  const ResolvedTarget target{s.at("root"), ".tolo-setup-system"};
  s.write("root/a/x", "x", 0644);
  s.write("root/y", "yy", 0755);
  auto status_of = [&](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(s.at("root/" + path).c_str(), &st), 0);
    return WrittenStatus{st.st_dev, st.st_ino, st.st_mode, static_cast<std::uint64_t>(st.st_size)};
  };
  std::vector<WrittenFile> files{{"a/x", FileContent{digest_text(Sha256::of("x")), 1}, status_of("a/x")},
                                 {"y", FileContent{digest_text(Sha256::of("yy")), 2}, status_of("y")}};
  const DigestText read = *digest_directory_tree(target, {"a/x", "y"}, {});
  EXPECT_EQ(digest_written_files(target, files, {}), read);
  ::chmod(s.at("root/y").c_str(), 0644);
  EXPECT_EQ(digest_written_files(target, files, {}), read);  // not looked at again
  files[1].status->mode = S_IFREG | 0644;
  EXPECT_EQ(digest_written_files(target, files, {}), *digest_directory_tree(target, {"a/x", "y"}, {}));
  files[1].status->size = 3;
  EXPECT_EQ(digest_written_files(target, files, {}), std::nullopt);
  files[1].status = files[0].status;  // two names, one file
  files[1].content.size = 1;
  EXPECT_EQ(digest_written_files(target, files, {}), std::nullopt);
}

// A digest gives back what each regular file it read held, and a file on
// its own is its digest's one entry.
TEST(TreeDigest, GivesBackTheFilesItRead) {
  Scratch s;
  const ResolvedTarget target{s.at("root"), ".tolo-setup-system"};
  s.write("root/skills/a/x.md", "x", 0644);
  s.write("root/skills/run", "#!", 0755);
  s.write("root/AGENTS.md", "notes", 0600);
  s.write("root/.tolo-setup-system/journal.json", "{}");
  s.symlink("AGENTS.md", "root/skills/link");
  DigestedFiles files;
  const std::vector<std::string> selected{"skills", "AGENTS.md", ".tolo-setup-system"};
  EXPECT_EQ(*digest_directory_tree(target, selected, {}, &files), *digest_directory_tree(target, selected, {}));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at("skills/a/x.md").digest, digest_text(Sha256::of("x")));
  EXPECT_FALSE(files.at("skills/a/x.md").executable);
  EXPECT_TRUE(files.at("skills/run").executable);
  EXPECT_EQ(files.at("AGENTS.md").size, 5u);
  for (const auto& [path, file] : files)
    EXPECT_EQ(digest_tree_entries({TreeEntry{path, std::string(file.executable ? kEntryExecutable : kEntryFile),
                                             file.digest}}),
              *digest_directory_tree(target, {path}, {}))
        << path;
}

TEST(TreeDigest, PlainTreeOfEmptyDirectoryAndOfAFile) {
  Scratch s;
  s.mkdir("empty");
  s.write("file", "x");
  EXPECT_EQ(*digest_plain_tree(s.at("empty")), kEmpty);
  EXPECT_TRUE(failed_with(digest_plain_tree(s.at("file")), ErrorCode::invalid_target, s.at("file") + " is not a directory"));
  EXPECT_TRUE(failed_with(digest_plain_tree(s.at("missing")), ErrorCode::invalid_target,
                          s.at("missing") + " is not a directory"));
}

TEST(TreeDigest, HostileTreesAreRefusedOrRecordedWithoutReadingThrough) {
  Scratch s;
  // Links anywhere are recorded as links, never followed: not even to /dev/zero.
  s.write("outside/secret", "secret");
  s.symlink("/dev/zero", "links/zero");
  s.symlink(s.at("outside"), "links/dir");
  s.symlink(s.at("links"), "links/loop");
  auto links = digest_plain_tree(s.at("links"));
  ASSERT_TRUE(links) << links.error().display();

  // A FIFO is refused at once instead of being waited on.
  s.write("fifo/ok", "x");
  s.fifo("fifo/nested/pipe");
  EXPECT_TRUE(failed_with(digest_plain_tree(s.at("fifo")), ErrorCode::state_unavailable,
                          s.at("fifo/nested/pipe") + " is not a regular file and is not read"));
  EXPECT_TRUE(failed_with(digest_tree_selection(s.at("fifo"), {"nested/pipe"}, {}), ErrorCode::state_unavailable,
                          s.at("fifo/nested/pipe") + " is not a regular file and is not read"));

  // The content digest on its own follows a link but reads only regular files.
  EXPECT_TRUE(failed_with(digest_file_content(s.at("links/zero")), ErrorCode::state_unavailable,
                          s.at("links/zero") + " is not a regular file and is not read"));
  EXPECT_EQ(*digest_file_content(s.at("fifo/ok")),
            "sha256:2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  EXPECT_TRUE(failed_with(digest_file_content(s.at("missing")), ErrorCode::state_unavailable,
                          "cannot open " + s.at("missing")));
}

}  // namespace
}  // namespace tolo
