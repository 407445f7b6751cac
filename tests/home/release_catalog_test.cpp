// The compiled-in release catalog and its lookups: choosing a release by
// version and the build of a release for a platform.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "home/release_catalog/release_catalog.hpp"
#include "storage/digest/digest.hpp"
#include "tolo-setup-system/src/main/embedded_catalogs.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

const ReleaseCatalog& catalog() { return embedded_release_catalog(); }

TEST(ReleaseCatalog, CompiledInReleasesAndBuilds) {
  EXPECT_EQ(catalog().command, "tolo");
  EXPECT_EQ(product_descriptor().release_catalog, &catalog());
  ASSERT_TRUE(catalog().earlier.has_value());
  const AgentRelease releases[] = {catalog().current, *catalog().earlier};
  EXPECT_EQ(releases[0].version, "1.2.0");
  EXPECT_EQ(releases[1].version, "1.0.0");

  struct Expected {
    std::string_view platform, file, entry;
    ArchiveKind kind;
  };
  const Expected expected[] = {
      {"linux/arm64", "tolo-linux-arm64.tar.gz", "tolo/tolo", ArchiveKind::tar_gz},
      {"linux/x86_64", "tolo-linux-x64.tar.gz", "tolo/tolo", ArchiveKind::tar_gz},
      {"macos/arm64", "tolo-darwin-arm64.tar.gz", "tolo/tolo", ArchiveKind::tar_gz},
      {"macos/x86_64", "tolo-darwin-x64.tar.gz", "tolo/tolo", ArchiveKind::tar_gz},
      {"windows/arm64", "tolo-windows-arm64.zip", "tolo.exe", ArchiveKind::zip},
      {"windows/x86_64", "tolo-windows-x64.zip", "tolo.exe", ArchiveKind::zip},
  };
  for (const AgentRelease& release : releases) {
    EXPECT_EQ(release.command, "tolo");
    ASSERT_EQ(release.builds.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      const ReleaseBuild& build = release.builds[i];
      EXPECT_EQ(build.platform, expected[i].platform);
      EXPECT_EQ(build.entry_member, expected[i].entry);
      EXPECT_EQ(build.kind, expected[i].kind);
      EXPECT_EQ(build.url, fmt::format("https://releases.vessant-works.dev/vessant-works/tolo/releases/download/v{}/{}",
                                        release.version, expected[i].file));
      EXPECT_TRUE(is_sha256_digest(build.sha256)) << build.sha256;
    }
  }
  EXPECT_EQ(releases[0].builds[1].size, 42611136u);
  EXPECT_EQ(releases[1].builds[1].size, 42549511u);
}

// The compiled catalog carries exactly the data file it was generated from
// (whose digests the archive generator's test checks against real archives).
TEST(ReleaseCatalog, MatchesItsDataFile) {
  std::ifstream in(std::string(TOLO_TEST_DATA_DIR) + "/../tolo-setup-system/embedded/releases.txt");
  ASSERT_TRUE(in) << "cannot open the release data file";
  std::vector<std::string> expected, compiled;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word, platform, file, kind, entry, size, sha256;
    fields >> word;
    if (word != "build") continue;
    fields >> platform >> file >> kind >> entry >> size >> sha256;
    expected.push_back(fmt::format("{} {} {} {} {} {}", platform, file, kind, entry, size, sha256));
  }
  for (const AgentRelease* release : {&catalog().current, &*catalog().earlier})
    for (const ReleaseBuild& build : release->builds)
      compiled.push_back(fmt::format("{} {} {} {} {} {}", build.platform, build.url.substr(build.url.rfind('/') + 1),
                                     static_cast<int>(build.kind), build.entry_member, build.size, build.sha256));
  EXPECT_EQ(compiled, expected);
}

TEST(ReleaseCatalog, SelectsReleaseByExactVersion) {
  EXPECT_EQ(select_release_version(catalog(), std::nullopt)->version, "1.2.0");
  EXPECT_EQ(select_release_version(catalog(), "1.2.0")->version, "1.2.0");
  auto earlier = select_release_version(catalog(), "1.0.0");
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->version, "1.0.0");
  EXPECT_EQ(earlier->command, "tolo");
  for (std::string_view requested : {"v1.2.0", "1.2", ""}) {
    auto refused = select_release_version(catalog(), requested);
    ASSERT_FALSE(refused) << requested;
    EXPECT_EQ(refused.error().display(),
              fmt::format("unsupported_operation: this build names tolo 1.2.0 and 1.0.0; it cannot install {}, and "
                          "installing one it does name instead would be answering a question nobody asked",
                          requested));
  }
}

TEST(ReleaseCatalog, FindsBuildForPlatformOrSaysWhatIsPublished) {
  const AgentRelease& release = catalog().current;
  auto host = find_release_build(release, "linux", "x86_64");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->platform, "linux/x86_64");
  EXPECT_EQ(host->size, 42611136u);

  const std::string published =
      "linux/arm64, linux/x86_64, macos/arm64, macos/x86_64, windows/arm64, windows/x86_64";
  struct Case {
    std::string_view os, arch;
    ErrorCode code;
  };
  const Case cases[] = {
      {"linux", "riscv64", ErrorCode::unsupported_architecture},
      {"freebsd", "x86_64", ErrorCode::unsupported_platform},
      {"Linux", "x86_64", ErrorCode::unsupported_platform},
  };
  for (const Case& c : cases) {
    auto missing = find_release_build(release, c.os, c.arch);
    ASSERT_FALSE(missing) << c.os << "/" << c.arch;
    EXPECT_EQ(missing.error().code, c.code);
    EXPECT_EQ(missing.error().message,
              fmt::format("tolo publishes no build for {}/{}; it publishes {}", c.os, c.arch, published));
  }
}

TEST(ReleaseCatalog, EntryPointFallsBackToFirstBuildThenCommand) {
  const AgentRelease& release = catalog().current;
  EXPECT_EQ(release_build_entry_point(release, "linux", "x86_64"), "tolo/tolo");
  EXPECT_EQ(release_build_entry_point(release, "windows", "arm64"), "tolo.exe");
  EXPECT_EQ(release_build_entry_point(release, "freebsd", "x86_64"), "tolo/tolo");

  const ReleaseBuild windows_only[] = {release.builds[5]};
  EXPECT_EQ(release_build_entry_point(AgentRelease{"9", "tolo", windows_only}, "linux", "x86_64"), "tolo.exe");
  EXPECT_EQ(release_build_entry_point(AgentRelease{"9", "tolo", {}}, "linux", "x86_64"), "tolo");
}

}  // namespace
}  // namespace tolo
