/*
 * Runs the functions that open, check and digest an installation prefix against real files in a
 * scratch directory. The filesystem tests build a small tree, open a descriptor on it and hand
 * that descriptor to the function under test, which finds names relative to it. The scope tests
 * take a digest, change the tree, take the digest again and compare the two. Refusals are mostly
 * compared by error code and whole message, so new wording in the prefix code has to be matched
 * here. The token and path tests at the end need no tree.
 */
#include <fmt/format.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "support/records_fixture.hpp"
#include "software/admission/operation_admission.hpp"
#include "software/records/operation_records.hpp"
#include "software/observation/tree_observation.hpp"
#include "software/prefix/control_directory.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/prefix_paths.hpp"
#include "platform/archive/io_error.hpp"
#include "software/prefix/software_error.hpp"
#include "software/prefix/unique_token.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::Scratch;

// Held as a std::string so that the expected messages below can be built by appending to it.
const std::string kPrimitivesMessage(kSoftwareRecordMessage);

TEST(PrefixDirectories, OpenOnlyRealDirectoriesWithoutFollowingLinks) {
  Scratch dir;
  dir.mkdir("p/sub");
  dir.write("p/file", "x");
  // Following this link would reach a real directory, so a refusal of it shows that the link
  // itself is what is turned away. The next one leads nowhere, which tells a name that is present
  // but broken from a name that is absent.
  std::filesystem::create_directory_symlink(dir.at("p/sub"), dir.at("p/link"));
  std::filesystem::create_symlink(dir.at("missing"), dir.at("dangling"));

  EXPECT_TRUE(open_absolute_directory(dir.at("p")).has_value());
  // "p/.", "p/.." and "/" all lead to real directories, so they are refused for the form of the
  // path, not for what stands there. "p/file" has a proper form but is no directory.
  for (const std::string& path : {dir.at("p/."), dir.at("p/.."), dir.at("p/link"), dir.at("p/file"), std::string("/")})
    EXPECT_TRUE(test::failed_with(open_absolute_directory(path), ErrorCode::recovery_required, kPrimitivesMessage))
        << path;

  UniqueFd p = test::open_directory(dir.at("p"));
  // Two layers come back: the outer result says whether the lookup worked, the inner optional
  // whether the entry exists. An absent name is a success with an empty optional, so a caller has
  // to test both before using the descriptor.
  auto sub = open_entry_if_present(p.get(), "sub");
  ASSERT_TRUE(sub.has_value() && sub->has_value());
  auto missing = open_entry_if_present(p.get(), "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // An entry is one plain name below the descriptor. "sub/.." would come back to p itself, and
  // ".." would leave it; both are refused, as is a name that belongs to a file.
  for (const char* name : {"file", "..", "sub/.."})
    EXPECT_TRUE(test::failed_with(open_entry_if_present(p.get(), name), ErrorCode::recovery_required, kPrimitivesMessage))
        << name;
  // A link is named, never followed; so is the first link on a longer way.
  const std::string link = std::filesystem::canonical(dir.at("p")).string() + "/link";
  // The expected path is built from the canonical form of p, so that it names the directory with
  // links above it already resolved.
  EXPECT_TRUE(test::failed_with(open_entry_if_present(p.get(), "link"), ErrorCode::recovery_required,
                                kPrimitivesMessage + "; " + link + " " + std::string(kLinkNotDirectory)));
  // The answer is the way up to and including the first link, here "link" and not "link/inner". A
  // walk that meets a missing name first ends without a link: "missing/link" does not find p's own
  // "link".
  EXPECT_EQ(find_link_on_path(p.get(), "link/inner"), std::optional<std::string>("link"));
  EXPECT_EQ(find_link_on_path(p.get(), "sub/missing"), std::nullopt);
  EXPECT_EQ(find_link_on_path(p.get(), "missing/link"), std::nullopt);

  // The name stays the same and the identity differs, so a directory exchanged under a known name
  // is noticed.
  EXPECT_TRUE(check_entry_identity(p.get(), "sub", dir.identity("p/sub")).has_value());
  EXPECT_FALSE(check_entry_identity(p.get(), "sub", dir.identity("p")).has_value());

  // A prefix that does not exist is a normal answer, but a dangling link at its path is an error:
  // something does stand at that name.
  auto absent = open_prefix_if_present(dir.at("missing"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(
      test::failed_with(open_prefix_if_present(dir.at("dangling")), ErrorCode::recovery_required, kPrimitivesMessage));
}

TEST(PrefixDirectories, ControlDirectoryHoldsOnlyTheStoresFiles) {
  // Each case puts one unwanted thing into a fresh tree, so a refusal can be traced to it.
  const std::vector<std::pair<const char*, std::function<void(const Scratch&)>>> refused = {
      {"write-ahead log", [](const Scratch& d) { d.write(".olvent-software/records.sqlite3-wal", ""); }},
      {"foreign name", [](const Scratch& d) { d.write(".olvent-software/notes", ""); }},
      {"subdirectory", [](const Scratch& d) { d.mkdir(".olvent-software/records.sqlite3"); }},
      {"second link",
       [](const Scratch& d) {
         // Name and type are both acceptable here. The second name lies outside the control
         // directory, so listing that directory cannot reveal it; the file's own link count of 2
         // can.
         d.write(".olvent-software/records.lock", "");
         ASSERT_EQ(::link(d.at(".olvent-software/records.lock").c_str(), d.at("copy").c_str()), 0);
       }},
      {"store directory as a link",
       [](const Scratch& d) {
         // remove() succeeds because the loop below has just made this directory and nothing is in
         // it yet. The link then leads to an empty real directory, which would pass if it were
         // followed.
         std::filesystem::remove(d.at(".olvent-software"));
         d.mkdir("elsewhere");
         std::filesystem::create_directory_symlink(d.at("elsewhere"), d.at(".olvent-software"));
       }},
  };
  {
    Scratch dir;
    UniqueFd prefix = test::open_directory(dir.path());
    // A prefix without a control directory passes, and so does an empty one: both are states
    // before the store has written anything.
    EXPECT_TRUE(check_software_control_dir(prefix.get()).has_value());
    dir.mkdir(".olvent-software");
    EXPECT_TRUE(check_software_control_dir(prefix.get()).has_value());
    // The rollback journal belongs to the accepted names, while the "-wal" file of the first
    // refused case does not.
    for (const char* name : {"target.lock", "records.lock", "records.sqlite3", "records.sqlite3-journal"})
      dir.write(std::string(".olvent-software/") + name, "");
    EXPECT_TRUE(check_software_control_dir(prefix.get()).has_value());
  }
  for (const auto& [name, arrange] : refused) {
    // The label is more than trace text: the last one also selects the longer expected message, so
    // renaming it means changing the comparison below too.
    SCOPED_TRACE(name);
    Scratch dir;
    dir.mkdir(".olvent-software");
    arrange(dir);
    UniqueFd prefix = test::open_directory(dir.path());
    // A link at the store's own directory is named with the way out that
    // keeps its records.
    const std::string expected =
        std::string(name) == "store directory as a link"
            ? fmt::format("{}; {} is a symbolic link, not the directory this provider keeps there, and this prefix's "
                          "records are kept in that directory: move the directory it leads to back into its place (in "
                          "place of the link), then run the same command again",
                          kPrimitivesMessage, dir.at(".olvent-software"))
            : kPrimitivesMessage;
    EXPECT_TRUE(test::failed_with(check_software_control_dir(prefix.get()), ErrorCode::recovery_required, expected));
  }
}

TEST(PrefixDirectories, RefusedWritesNameTheirCause) {
  Scratch dir;
  dir.mkdir("p/bin");
  UniqueFd bin = test::open_directory(dir.at("p/bin"));
  for (const int err : {EACCES, EPERM, EROFS, ENOSPC, EDQUOT, EIO}) {
    // fail_write gets an error number and a descriptor but no path, so the directory named in the
    // message has to be found from the descriptor.
    ProviderError error = fail_write(err, bin.get()).error();
    EXPECT_EQ(error.message, kPrimitivesMessage + "; " + dir.at("p/bin") + ": " + std::strerror(err));
    EXPECT_TRUE(names_refused_write(error.failure)) << error.message;
    // The way out is said once, after the cause.
    add_run_again(error);
    add_run_again(error);
    // EIO is the one case without "once that is put right, "; the other five get the condition
    // before the hint.
    EXPECT_EQ(error.rendered(), fmt::format("{}; {}: {}; {}the same command can be run again", kPrimitivesMessage,
                                            dir.at("p/bin"), std::strerror(err),
                                            err == EIO ? "" : "once that is put right, "));
  }
  // Any other failure is the catch-all error as it always was.
  for (const int err : {EEXIST, ENOTEMPTY}) {
    // Here the system's text goes into source and the message stays bare. add_run_again then
    // leaves the error as it is, so the rendered text has neither cause nor hint.
    ProviderError error = fail_write(err, bin.get()).error();
    EXPECT_EQ(error.message, kPrimitivesMessage);
    EXPECT_EQ(error.source, std::strerror(err));
    EXPECT_FALSE(names_refused_write(error.failure));
    add_run_again(error);
    EXPECT_EQ(error.rendered(), kPrimitivesMessage);
  }
  // An extraction into the prefix words the system's text itself, and
  // keeps the call's error as what it was met as.
  const ProviderError full =
      wrap_io_error(ErrorCode::state_unavailable, "archive content could not be written", IoError::from_errno(ENOSPC));
  EXPECT_EQ(full.message, "archive content could not be written: No space left on device");
  EXPECT_TRUE(names_refused_write(full.failure));
  // Same wrapper and same error code as above, but EEXIST instead of ENOSPC: the kept error number
  // decides whether this counts as a refused write.
  EXPECT_FALSE(names_refused_write(
      wrap_io_error(ErrorCode::state_unavailable, "archive file could not be created", IoError::from_errno(EEXIST))
          .failure));
}

TEST(OperationScope, TakesTheRecordedModesOfThePrefixAndBin) {
  // A prefix as admitted: its digest taken with the modes recorded then.
  struct Admitted {
    // Declared before the descriptor, so it is destroyed after it: the descriptor is closed before
    // the scratch directory goes.
    Scratch dir;
    UniqueFd prefix;
    ScopeModes modes;
    std::string digest;
    // A failed digest turns into an empty string. admit asserts that the first digest is not
    // empty, since two failures would otherwise compare as equal.
    std::string now() const {
      return digest_operation_scope(prefix.get(), ".tolo-setup-system", {}, false, modes).value_or("");
    }
  };
  const auto admit = [](Admitted& a) {
    a.dir.mkdir("p/bin", 0755);
    a.dir.write("p/bin/other", "mine");
    a.dir.write("p/1.0.0/tolo", "program");
    a.prefix = test::open_directory(a.dir.at("p"));
    // The modes have to be read before now() is called, because now() passes them on.
    a.modes = ScopeModes{a.dir.mode("p"), a.dir.mode("p/bin")};
    a.digest = a.now();
    ASSERT_FALSE(a.digest.empty());
    // Without recorded modes the digest uses those the tree has at the moment. Nothing has changed
    // yet, so both ways agree.
    EXPECT_EQ(digest_operation_scope(a.prefix.get(), ".tolo-setup-system", {}, false).value_or(""), a.digest);
  };

  // The owner closes or opens the prefix and bin: the same scope.
  {
    Admitted a;
    admit(a);
    // A failure prints these modes in decimal: 0555 shows as 365.
    for (const auto& [bin_mode, root_mode] : {std::pair{0555, 0700}, std::pair{0777, 0555}, std::pair{0755, 0755}}) {
      ASSERT_EQ(::chmod(a.dir.at("p/bin").c_str(), bin_mode), 0);
      ASSERT_EQ(::chmod(a.dir.at("p").c_str(), root_mode), 0);
      EXPECT_EQ(a.now(), a.digest) << bin_mode << " " << root_mode;
    }
    // The same change without the recorded modes does alter the digest, which proves that the
    // equality above comes from passing them.
    ASSERT_EQ(::chmod(a.dir.at("p/bin").c_str(), 0555), 0);
    EXPECT_NE(digest_operation_scope(a.prefix.get(), ".tolo-setup-system", {}, false).value_or(""), a.digest);
  }

  // Every other change still shows.
  const std::vector<std::pair<const char*, std::function<void(const Scratch&)>>> changes = {
      {"a file's mode", [](const Scratch& d) { ASSERT_EQ(::chmod(d.at("p/bin/other").c_str(), 0600), 0); }},
      {"a tree's mode", [](const Scratch& d) { ASSERT_EQ(::chmod(d.at("p/1.0.0").c_str(), 0700), 0); }},
      {"a file added", [](const Scratch& d) { d.write("p/new", ""); }},
      {"a file changed", [](const Scratch& d) { d.write("p/bin/other", "yours"); }},
      {"a file removed", [](const Scratch& d) { std::filesystem::remove(d.at("p/1.0.0/tolo")); }},
  };
  // Each change gets a newly admitted tree, so no earlier change can account for the difference.
  for (const auto& [name, change] : changes) {
    Admitted a;
    admit(a);
    change(a.dir);
    EXPECT_NE(a.now(), a.digest) << name;
  }
}

TEST(OperationScope, LeavesOutATreeWithAReceipt) {
  // 1.0.0 had a receipt at admission: what stands at its name is the
  // receipt's to guard.
  operation::Record record;
  record.control = ".tolo-setup-system";
  record.receipt_trees = {"1.0.0"};
  struct Admitted {
    Scratch dir;
    UniqueFd prefix;
    std::string digest;
  };
  // The record supplies the control name and the receipt trees; the tests share it and do not
  // change it.
  const auto now = [&](const Admitted& a) { return digest_recorded_scope(record, a.prefix.get(), {}).value_or(""); };
  const auto admit = [&](Admitted& a) {
    a.dir.mkdir("p/bin", 0755);
    a.dir.write("p/bin/other", "mine");
    a.dir.write("p/1.0.0/tolo/tolo", "program");
    a.dir.write("p/1.2.0/tolo/tolo", "program");
    a.prefix = test::open_directory(a.dir.at("p"));
    a.digest = now(a);
    ASSERT_FALSE(a.digest.empty());
    // The plain digest takes in 1.0.0 and the recorded one does not, so the two must differ even
    // on an untouched tree.
    EXPECT_NE(digest_operation_scope(a.prefix.get(), ".tolo-setup-system", {}, false).value_or(""), a.digest);
  };
  using Change = std::function<void(const Scratch&)>;
  // The flag says whether the change must show in the digest. "1.0.0.bak" shows although it begins
  // like the excluded tree: the exclusion goes by the whole name.
  const std::vector<std::tuple<const char*, Change, bool>> changes = {
      {"its executable edited", [](const Scratch& d) { d.write("p/1.0.0/tolo/tolo", "program, edited"); }, false},
      {"a file added to it", [](const Scratch& d) { d.write("p/1.0.0/session.log", "x"); }, false},
      {"a file taken from it", [](const Scratch& d) { std::filesystem::remove(d.at("p/1.0.0/tolo/tolo")); }, false},
      {"its mode", [](const Scratch& d) { ASSERT_EQ(::chmod(d.at("p/1.0.0").c_str(), 0555), 0); }, false},
      {"it taken away", [](const Scratch& d) { std::filesystem::remove_all(d.at("p/1.0.0")); }, false},
      {"a copy in its place",
       [](const Scratch& d) {
         // "elsewhere" lies beside p, not in it, so the move adds nothing to the scope.
         std::filesystem::rename(d.at("p/1.0.0"), d.at("elsewhere"));
         d.write("p/1.0.0/tolo/tolo", "program");
       },
       false},
      {"a tree without a receipt edited", [](const Scratch& d) { d.write("p/1.2.0/tolo/tolo", "edited"); }, true},
      {"a tree added", [](const Scratch& d) { d.write("p/1.3.0/tolo/tolo", "program"); }, true},
      {"a file beside it", [](const Scratch& d) { d.write("p/1.0.0.bak", "mine"); }, true},
  };
  for (const auto& [name, change, shows] : changes) {
    Admitted a;
    admit(a);
    change(a.dir);
    EXPECT_EQ(now(a) != a.digest, shows) << name;
  }
}

TEST(PrefixTokens, DifferByTheirCounter) {
  auto first = make_unique_token();
  auto second = make_unique_token();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Cuts at each dash and adds the rest after the last one: "12-34-5" gives "12", "34" and "5".
  auto split = [](const std::string& token) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dash; (dash = token.find('-', start)) != std::string::npos; start = dash + 1)
      parts.push_back(token.substr(start, dash - start));
    parts.push_back(token.substr(start));
    return parts;
  };
  const auto a = split(*first);
  const auto b = split(*second);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(a[0], std::to_string(::getpid()));
  // Exactly one more, which holds while nothing else in the process makes a token between the two
  // calls.
  EXPECT_EQ(std::stoull(b[2]), std::stoull(a[2]) + 1);
  // The middle number may be the same in both, so it cannot tell two tokens apart by itself.
  EXPECT_LE(std::stoull(a[1]), std::stoull(b[1]));
}

TEST(PrefixPaths, CompareComponents) {
  // Doubled slashes, an inner "." and a trailing slash do not count. A ".." is not folded away,
  // since after a link it would lead elsewhere, and a leading "./" or a missing root keeps two
  // paths apart.
  EXPECT_TRUE(paths_equal("/p/1.2.0/tolo/tolo", "/p//1.2.0/./tolo/tolo/"));
  EXPECT_FALSE(paths_equal("/p/1.2.0/tolo/tolo", "/p/1.2.0/../1.2.0/tolo/tolo"));
  EXPECT_FALSE(paths_equal("/p/a", "p/a"));
  EXPECT_FALSE(paths_equal("./a", "a"));
}

}  // namespace
}  // namespace tolo
