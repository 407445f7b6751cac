/*
 * Produces the id, description, file count and digest of each setup, either by loading a catalog
 * found on disk or by working them out from the compiled-in files in memory. The in-memory path
 * groups files by top-level directory, applies the loader's manifest check and rebuilds the
 * entries that a walk of the unpacked tree would meet. Both paths must give the same results, so a
 * change to the loader's rules or to the tree digest has to be matched here.
 */
#include "home/setup_catalog/catalog_summary.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "home/setup_catalog/catalog_loader.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/tree/tree_entry.hpp"

namespace tolo {
namespace {

constexpr std::string_view kSummaryManifestName = "setup.json";
constexpr std::string_view kHomePrefix = "home/";

// The files of one top-level directory of the compiled-in catalog, by their
// paths beneath it.
struct EmbeddedSetupFiles {
  std::optional<std::string_view> manifest;
  std::vector<const EmbeddedFile*> home;  // paths beginning "home/"
};

// Follows the loader's order, manifest first and home tree second, so that a setup with several
// faults is refused for the same one.
ProtocolResult<SetupSummary> summarise_one(std::string_view name, const EmbeddedSetupFiles& files) {
  const std::string shown = fmt::format("{}/{}", name, kSummaryManifestName);
  // Worded with the ENOENT text, as a read of the missing file on disk would be.
  if (!files.manifest)
    return refuse(ReasonCode::provider_unavailable, "cannot read {}: {}", shown, errno_text(ENOENT));
  SetupManifest manifest = TOLO_TRY(check_setup_manifest(*files.manifest, name, shown));
  if (files.home.empty()) return refuse(ReasonCode::provider_unavailable, "{} has no {} tree", name, "home");

  // The entries a walk of the unpacked home tree meets: every directory on
  // the way to a file, and the file. A walk passes over staging names, with
  // whatever lies beneath them; the count does not.
  std::set<std::string> directories;
  std::vector<TreeEntry> entries;
  for (const EmbeddedFile* file : files.home) {
    // Strips the setup name, its slash and "home/". For basic/home/a/b.md that is 5 + 1 + 5 = 11
    // characters, which leaves a/b.md.
    const std::string_view path = file->path.substr(name.size() + 1 + kHomePrefix.size());
    bool passed_over = false;
    // Checks one path component per round. For a/b/c.md it records the directories a and a/b, then
    // tests c.md and stops at the missing slash. A staging name ends the loop before it is
    // recorded, but directories above it stay, since a walk would still meet them.
    for (std::size_t begin = 0; !passed_over;) {
      const std::size_t slash = path.find('/', begin);
      passed_over = is_staging_name(path.substr(begin, slash == std::string_view::npos ? slash : slash - begin));
      if (slash == std::string_view::npos) break;
      if (!passed_over) directories.emplace(path.substr(0, slash));
      begin = slash + 1;
    }
    if (!passed_over)
      entries.push_back({std::string(path), std::string(kEntryFile), sha256_prefixed_hex(file->content)});
  }
  // The set has already merged directories shared by several files, so each one is entered once.
  // Directories carry an empty digest, as they have no content of their own.
  for (const std::string& directory : directories) entries.push_back({directory, std::string(kEntryDirectory), ""});
  sort_tree_entries(entries);
  return SetupSummary{manifest.id, std::move(manifest.description), files.home.size(),
                      digest_tree_entries(entries)};
}

// Takes the setups by value so that descriptions and digests can be moved out instead of copied.
std::vector<SetupSummary> summaries_of(std::vector<CatalogSetup> setups) {
  std::vector<SetupSummary> summaries;
  summaries.reserve(setups.size());
  for (CatalogSetup& setup : setups)
    summaries.push_back({setup.id(), std::move(setup.manifest.description), setup.file_count,
                         std::move(setup.definition_digest)});
  return summaries;
}

}  // namespace

// The map holds views and pointers into files, which must stay valid during the call; the returned
// summaries own their strings.
ProtocolResult<std::vector<SetupSummary>> summarise_embedded_catalog(std::span<const EmbeddedFile> files) {
  // Top-level files are not setups; a directory exists only for what lies in it.
  std::map<std::string_view, EmbeddedSetupFiles> setups;  // in bytewise order of the names
  for (const EmbeddedFile& file : files) {
    const std::size_t slash = file.path.find('/');
    if (slash == std::string_view::npos) continue;
    // The setup is created before its file is recognised. A directory holding only, say, notes.txt
    // is therefore still a setup and is refused for its missing manifest, as the loader would do.
    EmbeddedSetupFiles& setup = setups[file.path.substr(0, slash)];
    const std::string_view below = file.path.substr(slash + 1);
    if (below == kSummaryManifestName) setup.manifest = file.content;
    else if (below.starts_with(kHomePrefix)) setup.home.push_back(&file);
  }
  std::vector<SetupSummary> summaries;
  // No sort is needed: the map runs in name order, and the manifest check has made each id equal
  // to its name.
  for (const auto& [name, setup_files] : setups) summaries.push_back(TOLO_TRY(summarise_one(name, setup_files)));
  return summaries;
}

ProtocolResult<std::vector<SetupSummary>> summarise_setup_catalog(const HarnessDescriptor& descriptor,
                                                                  const CatalogSearch& search) {
  const std::optional<std::string> directory = find_catalog_directory(descriptor, search);
  if (!directory) return summarise_embedded_catalog(descriptor.setup_catalog);
  return summaries_of(TOLO_TRY(load_setup_catalog(SetupCatalog{*directory, nullptr})));
}

ProtocolResult<std::vector<SetupSummary>> summarise_setup_catalog(const HarnessDescriptor& descriptor) {
  return summarise_setup_catalog(descriptor, process_catalog_search(descriptor));
}

}  // namespace tolo
