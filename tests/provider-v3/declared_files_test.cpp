/*
 * Pins down what a manifest may declare, first against the archive carrying the files and then
 * against the places they would be written to. Small builders derive manifest entries and archives
 * from plain strings, so a mismatch appears only where a row puts one. The first two tests pass
 * both to check_declared_files, expecting an exact reason and message or a set keyed by path. The
 * last fills such a set by hand and gives it to check_declared_layout with the product descriptor.
 */
#include <gtest/gtest.h>

#include "provider-v3/src/bundle/declared_files.hpp"
#include "storage/digest/digest.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

// Digest and length both come from data, so an archive member holding the same data satisfies the
// entry. A test that wants a mismatch changes the archive or edits the returned entry.
bundle::BundleFile declare(const std::string& path, const std::string& data, std::uint32_t mode = 0644) {
  bundle::BundleFile f;
  f.path = path;
  f.digest = sha256_prefixed_hex(data);
  f.byte_length = data.size();
  f.mode = mode;
  return f;
}

// The archive's members: the four records, then the given payload names.
struct Archive {
  // Each pair is a full member name and its bytes. Callers must write the files/ prefix
  // themselves: the declared path skills/a is looked up as files/skills/a.
  std::vector<std::pair<std::string, std::string>> storage;
  std::vector<BundleMember> members() const {
    std::vector<BundleMember> out;
    for (const auto& [name, data] : storage) out.push_back({name, data});
    return out;
  }
};

Archive archive(std::vector<std::pair<std::string, std::string>> payload) {
  Archive a{{{"bundle.json", "{}"}, {"setup-passport.json", "{}"}, {"composition-report.json", "{}"},
             {"conversion-report.json", "{}"}}};
  for (auto& p : payload) a.storage.push_back(std::move(p));
  return a;
}

struct Case {
  std::string name;
  bundle::Manifest manifest;
  Archive archive;
  ReasonCode reason;
  std::string message;
};

// Many rows break more than one rule, and the expected reason shows which one answers. A row that
// declares a file with archive({}) also lacks that file, yet its count, path, kind, mode or size
// is reported, so checking presence earlier would break those rows.
TEST(DeclaredFiles, RefusalsInRuleOrder) {
  auto with_files = [](std::vector<bundle::BundleFile> files, bundle::Limits limits = {}) {
    bundle::Manifest m;
    m.files = std::move(files);
    m.limits = limits;
    return m;
  };
  // 4 * 1024 * 1024 bytes, the largest single file accepted. One byte more is refused even where
  // the manifest declares max_file_bytes as 10,000,000: a declared limit can tighten this cap but
  // not lift it.
  const std::string four_mib(4'194'304, 'x');
  // One more than the 2000 allowed when no count is declared. All entries share one path, so the
  // count must be checked before duplicates.
  std::vector<bundle::BundleFile> many(2001, declare("skills/a", "a"));
  auto link = declare("skills/l", "");
  link.kind = bundle::BundleFileKind::symlink;
  auto special = declare("skills/s", "");
  special.kind = bundle::BundleFileKind::unrecognised;
  auto upper_digest = declare("skills/a", "a");
  // The hash is the same value spelled in capitals: 'c' - 'a' + 'A' gives 'C'. Path and length
  // match the archive, so only an exact comparison of the digest text can refuse it.
  for (char& c : upper_digest.digest)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  auto longer = declare("skills/a", "ab");

  // When two paths clash by case, the one declared later is named first: README.md before
  // Readme.md, and οδος before ΟΔΟΣ. The Greek pair needs folding that treats final ς and Σ as one
  // letter, which ASCII lowercasing would miss.
  const std::vector<Case> cases = {
      {"count", with_files(many), archive({}), ReasonCode::limit_exceeded, "2001 files declared against a limit of 2000"},
      {"count limit", with_files({declare("skills/a", "a")}, {.max_files = 0}), archive({}), ReasonCode::limit_exceeded,
       "1 files declared against a limit of 0"},
      {"artifact", with_files({}, {.max_bundle_bytes = 999}), archive({}), ReasonCode::limit_exceeded,
       "the artifact is 1000 bytes against a limit of 999"},
      {"path", with_files({declare("a/../b", "")}), archive({}), ReasonCode::path_escapes_target,
       "a/../b climbs out of the target"},
      {"link", with_files({link}), archive({}), ReasonCode::link_not_allowed,
       "skills/l is declared as a link, which is never materialized"},
      {"special", with_files({special}), archive({}), ReasonCode::special_file_not_allowed,
       "skills/s is declared as neither a file nor a link"},
      {"mode", with_files({declare("skills/a", "a", 0777)}), archive({}), ReasonCode::unsupported_native_surface,
       "skills/a declares mode 777, which is not allowed"},
      {"mode 0600", with_files({declare("skills/a", "a", 0600)}), archive({}), ReasonCode::unsupported_native_surface,
       "skills/a declares mode 600, which is not allowed"},
      {"per file cap", with_files({declare("skills/big", four_mib + "x")}, {.max_file_bytes = 10'000'000}), archive({}),
       ReasonCode::limit_exceeded, "skills/big is larger than the declared file limit"},
      {"per file limit", with_files({declare("skills/a", "a")}, {.max_file_bytes = 0}), archive({}),
       ReasonCode::limit_exceeded, "skills/a is larger than the declared file limit"},
      {"case", with_files({declare("docs/Readme.md", "a"), declare("docs/README.md", "a")}),
       archive({{"files/docs/Readme.md", "a"}, {"files/docs/README.md", "a"}}), ReasonCode::path_duplicate,
       "docs/README.md and docs/Readme.md differ only in case"},
      {"sigma", with_files({declare("skills/ΟΔΟΣ", "a"), declare("skills/οδος", "a")}),
       archive({{"files/skills/ΟΔΟΣ", "a"}, {"files/skills/οδος", "a"}}), ReasonCode::path_duplicate,
       "skills/οδος and skills/ΟΔΟΣ differ only in case"},
      {"absent", with_files({declare("skills/a", "a")}), archive({{"files/skills/b", "a"}}), ReasonCode::digest_mismatch,
       "the manifest declares skills/a, which the archive does not carry"},
      {"length", with_files({declare("skills/a", "a")}), archive({{"files/skills/a", "ab"}}),
       ReasonCode::digest_mismatch, "skills/a is 2 bytes, not 1"},
      {"digest", with_files({upper_digest}), archive({{"files/skills/a", "a"}}), ReasonCode::digest_mismatch,
       "skills/a does not hash to the digest that declares it"},
      {"twice", with_files({declare("skills/a", "a"), declare("skills/a", "a")}), archive({{"files/skills/a", "a"}}),
       ReasonCode::path_duplicate, "skills/a is declared twice"},
      // Declared twice with another length: the length rule speaks first.
      {"twice longer", with_files({declare("skills/a", "a"), longer}), archive({{"files/skills/a", "a"}}),
       ReasonCode::digest_mismatch, "skills/a is 1 bytes, not 2"},
      {"undeclared", with_files({}), archive({{"files/skills/z", "z"}, {"files/skills/y", "y"}}),
       ReasonCode::unsupported_native_surface,
       "the archive carries skills/y, which the manifest does not declare"},
  };
  for (const auto& c : cases) {
    auto result = check_declared_files(c.manifest, c.archive.members(), 1000);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().reason, c.reason) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

TEST(DeclaredFiles, GivesEveryDeclaredFileWithItsBytesAndMode) {
  bundle::Manifest m;
  const std::string four_mib(4'194'304, 'x');
  // b.md is declared first, so begin() giving skills/a.md below shows that the result is ordered
  // by path. The a.md entry sits exactly at the 4 MiB cap.
  m.files = {declare("skills/b.md", "bee", 0755), declare("skills/a.md", four_mib), declare("skills/empty", "")};
  // The names ending in a slash, the four records and other.txt are declared nowhere, yet the
  // archive passes: only file members beneath files/ need a manifest entry.
  const Archive a = archive({{"files/", ""},
                             {"files/skills/", ""},
                             {"files/skills/a.md", four_mib},
                             {"files/skills/b.md", "bee"},
                             {"files/skills/empty", ""},
                             {"other.txt", "not payload"}});
  auto result = check_declared_files(m, a.members(), 67'108'864);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ(result->begin()->first, "skills/a.md");
  EXPECT_EQ(result->at("skills/a.md").bytes.size(), four_mib.size());
  EXPECT_EQ(result->at("skills/b.md").bytes, "bee");
  EXPECT_EQ(result->at("skills/b.md").mode, 0755u);

  // An empty file passes a per-file limit of 0, and 2000 files pass with no declared count.
  m.files = {declare("skills/empty", "")};
  // Zero is a real limit and does not mean unlimited: a length of 0 fits it, while the one-byte
  // file in the refusal table does not.
  m.limits.max_file_bytes = 0;
  EXPECT_TRUE(check_declared_files(m, archive({{"files/skills/empty", ""}}).members(), 100));
  bundle::Manifest full;
  Archive big = archive({});
  for (int k = 0; k < 2000; ++k) {
    const std::string path = "skills/f" + std::to_string(k);
    full.files.push_back(declare(path, ""));
    big.storage.emplace_back("files/" + path, "");
  }
  // Declaring a limit above 2000 is not itself a reason to refuse, and exactly 2000 files still
  // fit.
  full.limits.max_files = 5000;
  EXPECT_TRUE(check_declared_files(full, big.members(), 100));
}

// Paths every earlier rule accepts, but which no apply could write: each is
// refused, named, before anything is planned.
TEST(DeclaredLayout, RefusesWhatCouldNeverBeWritten) {
  const std::string name246(246, 'n');  // with ".{}.staging" exactly 255 bytes
  // Staging puts a dot in front and .staging behind, 9 bytes in all, so this name would need 256
  // bytes where 255 are allowed.
  const std::string name247(247, 'n');
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::optional<ReasonCode> reason;  // none: accepted
    std::string message;
  };
  // In byte order '-', '.' and '/' are 2D, 2E and 2F, so skills/a-b and skills/a.md sort between
  // skills/a and skills/a/x/y; comparing neighbours alone would miss the clash. When AGENTS.md is
  // itself declared, its child is reported as a duplicate; otherwise the file namespace rule
  // answers. A directory may use all 255 bytes because only a path's last name is staged.
  const std::vector<Case> cases = {
      {"file and directory", {"skills/demo", "skills/demo/b.md"}, ReasonCode::path_duplicate,
       "skills/demo is declared as a file and as the directory holding skills/demo/b.md"},
      // Siblings sorting between a file and its would-be children do not hide them.
      {"file and directory, siblings between", {"skills/a", "skills/a-b", "skills/a.md", "skills/a/x/y"},
       ReasonCode::path_duplicate, "skills/a is declared as a file and as the directory holding skills/a/x/y"},
      {"under a declared file", {"AGENTS.md", "AGENTS.md/x"}, ReasonCode::path_duplicate,
       "AGENTS.md is declared as a file and as the directory holding AGENTS.md/x"},
      {"under a file namespace", {"AGENTS.md/x"}, ReasonCode::unsupported_native_surface,
       "AGENTS.md/x lies beneath AGENTS.md, which is a file of the agent's home, not a directory"},
      {"settings as a directory", {"settings.json/a.json"}, ReasonCode::unsupported_native_surface,
       "settings.json/a.json lies beneath settings.json, which is a file of the agent's home, not a directory"},
      {"directory namespace as a file", {"skills"}, ReasonCode::unsupported_native_surface,
       "skills is declared as a file, but skills is a directory of the agent's home; a bundle declares files "
       "beneath it"},
      {"name too long to stage", {"skills/" + name247}, ReasonCode::limit_exceeded,
       "skills/" + name247 + " ends in a name of 247 bytes; a file is written under a staging name 9 bytes "
       "longer, and this system allows names of at most 255 bytes"},
      {"directory names are not staged", {"skills/" + std::string(255, 'd') + "/" + name246}, {}, ""},
      {"files at file namespaces, beneath directories",
       {"AGENTS.md", "APPEND_SYSTEM.md", "SYSTEM.md", "extensions/e/index.ts", "prompts/p.md", "settings.json",
        "skills/a", "skills/a-b", "skills/a.md", "themes/dark.json"},
       {}, ""},
  };
  for (const auto& c : cases) {
    DeclaredFileSet files;
    for (const auto& path : c.paths) files.emplace(path, DeclaredFile{"x", 0644});
    auto result = check_declared_layout(files, product_descriptor());
    if (!c.reason) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().reason, c.reason) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace tolo
