// The setup catalog: the compiled-in catalog unpacked and read, or read in
// memory for a listing, where the locator looks for a catalog, and the
// refusals of a broken one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "home/setup_catalog/catalog_loader.hpp"
#include "home/setup_catalog/catalog_locator.hpp"
#include "home/setup_catalog/catalog_summary.hpp"
#include "home/setup_catalog/catalog_unpack.hpp"
#include "support/scratch.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

namespace fs = std::filesystem;

const HarnessDescriptor& descriptor() { return product_descriptor(); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A search that finds nothing on disk and unpacks under `base`.
CatalogSearch unpack_only(const std::string& base) { return CatalogSearch{{}, {}, {}, base}; }

TEST(EmbeddedSetupCatalog, HoldsTheSourceFilesByteForByte) {
  const std::string sources = std::string(TOLO_TEST_DATA_DIR) + "/../tolo-setup-system/embedded/setup-catalog/";
  ASSERT_EQ(descriptor().setup_catalog.size(), 26u);
  std::size_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(sources)) on_disk += entry.is_regular_file();
  EXPECT_EQ(on_disk, 26u);
  for (const EmbeddedFile& file : descriptor().setup_catalog)
    EXPECT_EQ(file.content, read_file(sources + std::string(file.path))) << file.path;
  EXPECT_EQ(descriptor().setup_catalog.front().path, "baseline/home/AGENTS.md");
  EXPECT_EQ(descriptor().setup_catalog.back().path, "olvent-builder/setup.json");
}

TEST(EmbeddedSetupCatalog, UnpacksAndLoadsTheFourSetups) {
  test::Scratch tmp;
  std::string unpacked_path;
  {
    auto catalog = locate_setup_catalog(descriptor(), unpack_only(tmp.path()));
    ASSERT_TRUE(catalog) << catalog.error().display();
    ASSERT_TRUE(catalog->temporary);
    unpacked_path = catalog->path;
    EXPECT_TRUE(unpacked_path.starts_with(tmp.path() + "/tolo-setup-system-" + std::to_string(::getpid()) + "-"));
    struct stat st {};
    ASSERT_EQ(::lstat(unpacked_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    auto setups = load_setup_catalog(*catalog);
    ASSERT_TRUE(setups) << setups.error().display();
    catalog->temporary.reset();  // the setups alone keep the copy alive

    struct Expected {
      std::string_view id, version;
      std::size_t refs, sources;
      std::uint64_t files, agents_bytes;
    };
    const Expected expected[] = {
        {"baseline", "1.2", 2, 1, 2, 400},
        {"full-auto", "1.4", 2, 1, 2, 528},
        {"minimal", "1.2", 1, 1, 2, 272},
        {"olvent-builder", "1.5", 6, 7, 16, 528},
    };
    ASSERT_EQ(setups->size(), 4u);
    const std::regex ulid("[0-7][0-9A-HJKMNP-TV-Z]{25}");
    const std::regex hex64("[0-9a-f]{64}");
    const std::string settings = read_file((*setups)[0].home_path + "/settings.json");
    EXPECT_EQ(settings, "{\n  \"enableSkillCommands\": true,\n  \"defaultProjectTrust\": \"always\"\n}\n");
    for (std::size_t i = 0; i < 4; ++i) {
      const CatalogSetup& setup = (*setups)[i];
      const SetupManifest& m = setup.manifest;
      EXPECT_EQ(setup.id(), expected[i].id);
      EXPECT_EQ(m.schema_version, 1u);
      EXPECT_EQ(m.setup_version, std::string(expected[i].version));
      EXPECT_EQ(m.component_refs.size(), expected[i].refs);
      EXPECT_EQ(m.sources.size(), expected[i].sources);
      EXPECT_EQ(setup.file_count, expected[i].files);
      EXPECT_EQ(setup.home_path, unpacked_path + "/" + std::string(expected[i].id) + "/home");
      EXPECT_EQ(fs::file_size(setup.home_path + "/AGENTS.md"), expected[i].agents_bytes);
      EXPECT_EQ(read_file(setup.home_path + "/settings.json"), settings);
      EXPECT_TRUE(is_sha256_digest(setup.definition_digest));
      EXPECT_FALSE(m.description.empty());
      ASSERT_TRUE(m.setup_stable_id && m.setup_stable_id->starts_with("setup_"));
      EXPECT_TRUE(std::regex_match(m.setup_stable_id->substr(6), ulid)) << *m.setup_stable_id;
      ASSERT_TRUE(m.setup_passport_digest);
      EXPECT_TRUE(is_sha256_digest(*m.setup_passport_digest));
      for (const std::string& source : m.sources)
        EXPECT_TRUE(source.starts_with("https://docs.vessant-works.dev/tolo/")) << source;
      for (const CatalogComponentRef& ref : m.component_refs) {
        EXPECT_TRUE(ref.stable_id.starts_with("component_") && std::regex_match(ref.stable_id.substr(10), ulid));
        EXPECT_TRUE(ref.adaptation_id.starts_with("adaptation_") &&
                    std::regex_match(ref.adaptation_id.substr(11), hex64));
        EXPECT_TRUE(is_sha256_digest(ref.passport_digest));
        EXPECT_FALSE(ref.version.empty());
      }
    }
    EXPECT_EQ(read_file((*setups)[3].home_path + "/AGENTS.md"), read_file((*setups)[1].home_path + "/AGENTS.md"));
    // The tree digest of minimal's home (two plain files), framed and hashed
    // with Python's hashlib from the catalog sources.
    EXPECT_EQ((*setups)[2].definition_digest,
              "sha256:05c05c41415c246b7e854c76bc100d21ce2deb3e67070fd4237194717232389e");
    EXPECT_TRUE(fs::exists(unpacked_path));
  }
  EXPECT_FALSE(fs::exists(unpacked_path)) << "the last holder removes the unpacked copy";
}

TEST(EmbeddedSetupCatalog, EachUnpackTakesTheNextNumber) {
  test::Scratch tmp;
  auto first = locate_setup_catalog(descriptor(), unpack_only(tmp.path()));
  auto second = locate_setup_catalog(descriptor(), unpack_only(tmp.path()));
  ASSERT_TRUE(first && second);
  const std::string stem = tmp.path() + "/tolo-setup-system-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(first->path.starts_with(stem));
  const unsigned long n = std::stoul(first->path.substr(stem.size()));
  EXPECT_EQ(second->path, stem + std::to_string(n + 1));
}

TEST(EmbeddedSetupCatalog, UnpackReplacesLeftoversWithoutFollowingThem) {
  test::Scratch tmp;
  const EmbeddedFile files[] = {{"s/home/a.md", "A"}, {"s/setup.json", "{}"}};

  // A leftover directory of an earlier process with the same id.
  tmp.write("old/stale", "x");
  auto replaced = unpack_catalog_files(tmp.at("old"), files);
  ASSERT_TRUE(replaced) << replaced.error().why;
  EXPECT_FALSE(tmp.exists("old/stale"));
  EXPECT_EQ(tmp.read("old/s/home/a.md"), "A");

  // A link planted at the path is removed, and what it names is untouched.
  tmp.write("victim/keep", "mine");
  tmp.symlink(tmp.at("victim"), "planted");
  auto unlinked = unpack_catalog_files(tmp.at("planted"), files);
  ASSERT_TRUE(unlinked) << unlinked.error().why;
  EXPECT_EQ(tmp.read("victim/keep"), "mine");
  EXPECT_FALSE(tmp.exists("victim/s"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp.at("planted"))));

  // A catalog path that climbs out of the directory is never written.
  const EmbeddedFile escaping[] = {{"../outside", "x"}};
  auto refused = unpack_catalog_files(tmp.at("esc"), escaping);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(tmp.exists("outside"));
  EXPECT_FALSE(tmp.exists("esc"));
}

TEST(EmbeddedSetupCatalog, UnpackFailureIsRefused) {
  test::Scratch tmp;
  tmp.write("not-a-directory", "x");
  auto refused = locate_setup_catalog(descriptor(), unpack_only(tmp.at("not-a-directory")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "provider_unavailable: no setup catalog was found; point TOLO_SETUP_SYSTEM_SETUP_CATALOG at one, or run "
            "from a tree that ships setups/; the compiled-in catalog could not be unpacked: " +
                tmp.at("not-a-directory") + ": File exists");
}

// What a listing shows of each setup, read from a catalog on disk.
std::vector<std::string> loaded_summaries(const SetupCatalog& catalog) {
  auto setups = load_setup_catalog(catalog);
  if (!setups) return {setups.error().display()};
  std::vector<std::string> shown;
  for (const CatalogSetup& s : *setups)
    shown.push_back(fmt::format("{} {} {} {}", s.id(), s.file_count, s.definition_digest, s.manifest.description));
  return shown;
}

std::vector<std::string> shown_summaries(const ProtocolResult<std::vector<SetupSummary>>& summaries) {
  if (!summaries) return {summaries.error().display()};
  std::vector<std::string> shown;
  for (const SetupSummary& s : *summaries)
    shown.push_back(fmt::format("{} {} {} {}", s.id, s.file_count, s.definition_digest, s.description));
  return shown;
}

TEST(EmbeddedSetupCatalog, SummariesInMemoryMatchTheUnpackedCopy) {
  const std::string_view manifest = R"({"schema_version":1,"id":"zeta","description":"z  words"})";
  // Directories and files whose names sort around each other ("a.md" before
  // "a/"), a top-level file that is no setup, setups out of order.
  const EmbeddedFile nested[] = {
      {"zeta/home/a/b/c.md", "c"},   {"zeta/home/a.md", "x"},    {"zeta/home/a/d.md", "d"},
      {"zeta/setup.json", manifest}, {"README.md", "not a setup"},
      {"alpha/home/skills/s/SKILL.md", "# s\n"},
      {"alpha/setup.json", R"({"schema_version":1,"id":"alpha","description":"a"})"},
  };
  test::Scratch tmp;
  for (std::span<const EmbeddedFile> files : {descriptor().setup_catalog, std::span<const EmbeddedFile>(nested)}) {
    auto unpacked = unpack_catalog_files(tmp.at("unpacked"), files);
    ASSERT_TRUE(unpacked) << unpacked.error().why;
    const std::vector<std::string> expected = loaded_summaries(*unpacked);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(shown_summaries(summarise_embedded_catalog(files)), expected);
  }

  struct Refusal {
    std::vector<EmbeddedFile> files;
    std::string error;
  };
  const Refusal refusals[] = {
      {{{"x/home/a", ""}}, "cannot read x/setup.json: No such file or directory"},
      {{{"x/setup.json", R"({"schema_version":1,"id":"x","description":"d"})"}, {"x/homes/a", ""}},
       "x has no home tree"},
      {{{"x/setup.json", R"({"schema_version":2,"id":"x","description":"d"})"}, {"x/home/a", ""}},
       "x/setup.json is schema 2 and this build writes 1"},
      {{{"x/setup.json", R"({"schema_version":1,"id":"y","description":"d"})"}, {"x/home/a", ""}},
       "x/setup.json declares id \"y\" but sits in \"x\""},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(shown_summaries(summarise_embedded_catalog(r.files)),
              std::vector<std::string>{"provider_unavailable: " + r.error});
}

TEST(SetupCatalogLocator, NamesAndCandidates) {
  EXPECT_EQ(uppercase_program_name(descriptor()), "TOLO-SETUP-SYSTEM");
  EXPECT_EQ(setup_catalog_variable(descriptor()), "TOLO_SETUP_SYSTEM_SETUP_CATALOG");

  test::Scratch tmp;
  tmp.write("empty-setup/x/notes.md", "no manifest here");
  tmp.write("good/y/setup.json", "{}");
  tmp.write("linked-setup/real/setup.json", "{}");
  tmp.symlink(tmp.at("linked-setup/real"), "linked/z");
  tmp.write("linked-manifest/w/real.json", "{}");
  tmp.symlink("real.json", "linked-manifest/w/setup.json");
  EXPECT_EQ(first_catalog_candidate({tmp.at("missing"), tmp.at("empty-setup"), tmp.at("linked"),
                                     tmp.at("linked-manifest"), tmp.at("good")}),
            tmp.at("good"));
  EXPECT_EQ(first_catalog_candidate({tmp.at("empty-setup")}), std::nullopt);
}

class SetupCatalogSearch : public ::testing::Test {
 protected:
  test::Scratch tmp;
  void SetUp() override {
    tmp.write("a/b/c/prog", "");
    tmp.write("setups/tolo/beside/setup.json", "{}");  // three levels above the program
    tmp.write("work/setups/tolo/cwd/setup.json", "{}");
    tmp.mkdir("empty-catalog");
    tmp.write("file", "");
  }
  CatalogSearch search(std::optional<std::string> variable) const {
    return CatalogSearch{std::move(variable), tmp.at("a/b/c/prog"), tmp.at("work"), tmp.at("tmp")};
  }
};

TEST_F(SetupCatalogSearch, VariableNamingADirectoryWinsEvenWhenEmpty) {
  auto catalog = locate_setup_catalog(descriptor(), search(tmp.at("empty-catalog")));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->path, tmp.at("empty-catalog"));
  EXPECT_FALSE(catalog->temporary);
  auto setups = load_setup_catalog(*catalog);
  ASSERT_TRUE(setups);
  EXPECT_TRUE(setups->empty());
}

TEST_F(SetupCatalogSearch, VariableNamingAnythingElseUnpacksTheCompiledCatalog) {
  for (std::string variable : {tmp.at("file"), tmp.at("missing")}) {
    auto catalog = locate_setup_catalog(descriptor(), search(variable));
    ASSERT_TRUE(catalog);
    EXPECT_TRUE(catalog->temporary) << variable;
    EXPECT_TRUE(catalog->path.starts_with(tmp.at("tmp/"))) << catalog->path;
  }
}

TEST_F(SetupCatalogSearch, ListingReadsTheCatalogFoundAndNeverUnpacks) {
  const std::vector<std::string> compiled = shown_summaries(summarise_embedded_catalog(descriptor().setup_catalog));
  ASSERT_EQ(compiled.size(), 4u);
  for (std::string variable : {tmp.at("file"), tmp.at("missing")})
    EXPECT_EQ(shown_summaries(summarise_setup_catalog(descriptor(), search(variable))), compiled) << variable;
  fs::remove_all(tmp.at("setups"));
  fs::remove_all(tmp.at("work"));
  EXPECT_EQ(shown_summaries(summarise_setup_catalog(descriptor(), search(std::nullopt))), compiled);
  EXPECT_FALSE(tmp.exists("tmp")) << "the temporary directory is never made";

  EXPECT_TRUE(summarise_setup_catalog(descriptor(), search(tmp.at("empty-catalog")))->empty());
  tmp.write("work/setups/tolo/cwd/setup.json", R"({"schema_version":1,"id":"cwd","description":"d"})");
  tmp.write("work/setups/tolo/cwd/home/AGENTS.md", "rules\n");
  EXPECT_EQ(shown_summaries(summarise_setup_catalog(descriptor(), search(std::nullopt))),
            loaded_summaries(SetupCatalog{tmp.at("work/setups/tolo"), nullptr}));
}

TEST_F(SetupCatalogSearch, ProgramAncestorsComeBeforeTheWorkingDirectory) {
  for (std::optional<std::string> variable : {std::optional<std::string>{}, std::optional<std::string>{"\xff"}}) {
    auto catalog = locate_setup_catalog(descriptor(), search(variable));
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->path, tmp.at("setups/tolo"));
    EXPECT_FALSE(catalog->temporary);
  }
  fs::remove_all(tmp.at("setups"));
  EXPECT_EQ(locate_setup_catalog(descriptor(), search(std::nullopt))->path, tmp.at("work/setups/tolo"));
}

// A catalog holding one well-formed setup "ok" plus whatever a case adds.
class BrokenCatalog : public ::testing::Test {
 protected:
  test::Scratch tmp;
  std::string catalog() const { return tmp.at("catalog"); }
  void add_setup(std::string_view id, std::string_view manifest) const {
    tmp.write(fmt::format("catalog/{}/setup.json", id), manifest);
    tmp.write(fmt::format("catalog/{}/home/AGENTS.md", id), "rules\n");
  }
  std::string load_error() const {
    auto setups = load_setup_catalog(SetupCatalog{catalog(), nullptr});
    return setups ? "loaded" : setups.error().display();
  }
  void SetUp() override { add_setup("ok", R"({"schema_version":1,"id":"ok","description":"d"})"); }
};

TEST_F(BrokenCatalog, LoadsMinimalManifestsInIdOrderAndSkipsPlainFiles) {
  add_setup("a", R"({"schema_version":1,"id":"a","description":"d","extra":true})");
  tmp.write("catalog/a/home/skills/s/SKILL.md", "s");
  tmp.write("catalog/README.md", "not a setup");
  auto setups = load_setup_catalog(SetupCatalog{catalog(), nullptr});
  ASSERT_TRUE(setups) << setups.error().display();
  ASSERT_EQ(setups->size(), 2u);
  EXPECT_EQ((*setups)[0].id(), "a");
  EXPECT_EQ((*setups)[0].file_count, 2u);
  EXPECT_EQ((*setups)[1].id(), "ok");
  EXPECT_TRUE((*setups)[1].manifest.sources.empty());
  EXPECT_TRUE((*setups)[1].manifest.component_refs.empty());
  EXPECT_EQ((*setups)[1].manifest.setup_stable_id, std::nullopt);

  EXPECT_EQ(load_setup_catalog(SetupCatalog{tmp.at("absent"), nullptr})->size(), 0u);
  auto not_a_directory = load_setup_catalog(SetupCatalog{tmp.at("catalog/README.md"), nullptr});
  ASSERT_FALSE(not_a_directory);
  EXPECT_EQ(not_a_directory.error().display(), "provider_unavailable: cannot list the setup catalog at " +
                                                   tmp.at("catalog/README.md") + ": Not a directory");
}

TEST_F(BrokenCatalog, OneBadSetupMakesTheCatalogUnreadable) {
  const std::string x = catalog() + "/x";
  const std::string manifest = x + "/setup.json";
  const std::string link_tail = " is a symbolic link; a setup catalog is read without following links, so it may "
                                "hold none";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"no manifest", [&] { tmp.write("catalog/x/home/a", ""); },
       "cannot read " + manifest + ": No such file or directory"},
      {"not JSON", [&] { add_setup("x", "{"); },
       manifest + " does not parse: EOF while parsing an object at line 1 column 1"},
      {"no description", [&] { add_setup("x", R"({"schema_version":1,"id":"x"})"); },
       manifest + " does not parse: missing field `description` at line 1 column 29"},
      {"member twice", [&] { add_setup("x", R"({"schema_version":1,"id":"x","id":"x","description":"d"})"); },
       manifest + " does not parse: duplicate field `id` at line 1 column 33"},
      {"schema 2", [&] { add_setup("x", R"({"schema_version":2,"id":"x","description":"d"})"); },
       manifest + " is schema 2 and this build writes 1"},
      {"id elsewhere", [&] { add_setup("x", R"({"schema_version":1,"id":"b","description":"d"})"); },
       manifest + " declares id \"b\" but sits in \"x\""},
      {"no home", [&] { tmp.write("catalog/x/setup.json", R"({"schema_version":1,"id":"x","description":"d"})"); },
       x + " has no home tree"},
      {"home is a link",
       [&] {
         tmp.write("catalog/x/setup.json", R"({"schema_version":1,"id":"x","description":"d"})");
         tmp.symlink(tmp.at("catalog/ok/home"), "catalog/x/home");
       },
       x + "/home" + link_tail},
      {"link in home",
       [&] {
         add_setup("x", R"({"schema_version":1,"id":"x","description":"d"})");
         tmp.symlink("/etc/passwd", "catalog/x/home/skills/l");
       },
       x + "/home/skills/l" + link_tail},
      {"FIFO in home",
       [&] {
         add_setup("x", R"({"schema_version":1,"id":"x","description":"d"})");
         tmp.fifo("catalog/x/home/pipe");
       },
       x + "/home/pipe is neither a regular file nor a directory; a setup catalog may hold only those"},
      {"manifest is a link",
       [&] {
         tmp.write("catalog/x/home/a", "");
         tmp.symlink(tmp.at("catalog/ok/setup.json"), "catalog/x/setup.json");
       },
       "cannot read " + manifest + ": it is a symbolic link, which a setup catalog may not hold"},
      {"setup is a link", [&] { tmp.symlink(tmp.at("catalog/ok"), "catalog/x"); }, x + link_tail},
  };
  for (const Case& c : cases) {
    fs::remove_all(x);
    c.arrange();
    EXPECT_EQ(load_error(), "provider_unavailable: " + c.error) << c.name;
  }

  fs::remove_all(x);
  add_setup("\xff", R"({"schema_version":1,"id":"b","description":"d"})");
  EXPECT_EQ(load_error(), "provider_unavailable: " + catalog() + "/\uFFFD/setup.json declares id \"b\" but sits in \"?\"");
}

}  // namespace
}  // namespace tolo
