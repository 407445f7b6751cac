/*
 * Turns a located catalog directory into a sorted list of checked setups. For each top-level
 * directory the manifest is read and checked, then the home tree is walked and counted, then
 * digested, and the first refusal ends the whole load. The manifest check stands apart from the
 * file reading, so the summary of the compiled-in catalog can apply it to text in memory. The
 * setups share the catalog's temporary handle, which ties an unpacked directory's life to theirs.
 */
#include "home/setup_catalog/catalog_loader.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "home/setup_catalog/catalog_entries.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo {
namespace {

constexpr std::string_view kManifestName = "setup.json";
constexpr std::string_view kHomeTreeName = "home";
// A manifest is a few kilobytes; anything near this is not one.
constexpr std::size_t kManifestMaxBytes = std::size_t{1} << 20;

// The callers differ in extra_flags: the catalog root is opened with 0 and may be reached through
// a link, while directories inside a home tree are opened with O_NOFOLLOW.
SysResult<DirectoryListing> open_listing(const std::string& directory, int extra_flags) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags));
  if (!fd) return sys_fail(errno);
  return DirectoryListing::open(fd.get());
}

// The names of a directory in listing order; a failure while reading on
// ends the listing where it stands.
std::vector<std::string> remaining_names(DirectoryListing& listing) {
  std::vector<std::string> names;
  while (true) {
    auto name = listing.next();
    if (!name || !*name) return names;
    names.push_back(std::move(**name));
  }
}

// The order matters: the manifest is checked before the possibly large home tree is touched, and
// the walk that refuses links comes before the digest that reads contents.
ProtocolResult<CatalogSetup> load_one_setup(const SetupCatalog& catalog, const std::string& name) {
  const std::string entry = join_path(catalog.path, name);
  const std::string manifest_path = join_path(entry, kManifestName);
  const std::string shown = lossy_utf8(manifest_path);

  auto text = read_catalog_file(manifest_path, kManifestMaxBytes);
  if (!text) {
    auto refused = refuse(ReasonCode::provider_unavailable, "cannot read {}: {}", shown, text.error().why);
    refused.error().failed_call = {text.error().failed_call, "read"};
    return refused;
  }
  SetupManifest manifest = TOLO_TRY(check_setup_manifest(*text, name, shown));

  const std::string home = join_path(entry, kHomeTreeName);
  // Only a real directory passes. A link gets its own refusal, while an absent home and a plain
  // file named home both end as a missing tree.
  switch (examine_catalog_entry(home)) {
    case CatalogEntryKind::directory: break;
    case CatalogEntryKind::link: return std::unexpected(catalog_link_refusal(home));
    default: return refuse(ReasonCode::provider_unavailable, "{} has no {} tree", lossy_utf8(entry), kHomeTreeName);
  }
  // Counting walks the tree first and refuses links and special files, so the
  // digest below only ever reads what a target would receive.
  const std::uint64_t file_count = TOLO_TRY(list_catalog_tree(home));
  DigestText definition_digest = TOLO_TRY_PROTOCOL(digest_plain_tree(home));
  // This read only shows that the manifest is still readable after the walk and the digest. Its
  // text is dropped, and the setup keeps the manifest parsed from the first read.
  if (auto again = read_catalog_file(manifest_path, kManifestMaxBytes); !again) {
    auto refused = refuse(ReasonCode::provider_unavailable, "{} cannot be re-read: {}", shown, again.error().why);
    refused.error().failed_call = {again.error().failed_call};
    return refused;
  }

  // Each setup takes its own copy of the temporary handle, because home points into the catalog
  // directory. An unpacked catalog must stay on disk while a setup from it is in use; for a
  // catalog found on disk the handle is null.
  return CatalogSetup{std::move(manifest), home, std::move(definition_digest), file_count, catalog.temporary};
}

}  // namespace

ProtocolResult<SetupManifest> check_setup_manifest(std::string_view text, std::string_view name,
                                                   std::string_view shown_path) {
  auto manifest = parse_setup_manifest(text);
  if (!manifest)
    return refuse(ReasonCode::provider_unavailable, "{} does not parse: {}", shown_path, manifest.error().display());
  // Only an exact match is accepted, so an older schema is refused just like a newer one.
  if (manifest->schema_version != kSetupSchemaVersion)
    return refuse(ReasonCode::provider_unavailable, "{} is schema {} and this build writes {}", shown_path,
                  manifest->schema_version, kSetupSchemaVersion);
  // Names within one directory are unique, so tying the id to the directory name also keeps two
  // setups of a catalog from sharing an id. A name that is not valid UTF-8 is shown as "?" to keep
  // the message printable.
  if (manifest->id != name)
    return refuse(ReasonCode::provider_unavailable, "{} declares id {} but sits in {}", shown_path,
                  quoted(manifest->id), quoted(is_valid_utf8(name) ? name : "?"));
  return std::move(*manifest);
}

ProtocolResult<std::vector<CatalogSetup>> load_setup_catalog(const SetupCatalog& catalog) {
  auto listing = open_listing(catalog.path, 0);
  if (!listing) {
    // Only a missing directory counts as an empty catalog. Other errors, such as a denied
    // permission, are refused, since setups may be there that cannot be seen.
    if (listing.error().value() == ENOENT) return std::vector<CatalogSetup>{};
    auto refused = refuse(ReasonCode::provider_unavailable, "cannot list the setup catalog at {}: {}",
                          lossy_utf8(catalog.path), listing.error().message());
    refused.error().failed_call = {listing.error().value(), "listed"};
    return refused;
  }
  std::vector<CatalogSetup> setups;
  for (const std::string& name : remaining_names(*listing)) {
    const std::string entry = join_path(catalog.path, name);
    switch (examine_catalog_entry(entry)) {
      case CatalogEntryKind::directory: break;
      case CatalogEntryKind::link: return std::unexpected(catalog_link_refusal(entry));
      default: continue;  // a README beside the setups, say
    }
    setups.push_back(TOLO_TRY(load_one_setup(catalog, name)));
  }
  // Directory listings come in no promised order, so the result is sorted to be the same on each
  // run.
  sort_catalog_setups(setups);
  return setups;
}

// Walks with an explicit stack instead of recursion, so deep nesting does not use up the call
// stack. With a.txt and sub/b.txt under home, the first round counts a.txt and pushes sub, the
// second counts b.txt, and the result is 2. The order of visits does not affect the count.
ProtocolResult<std::uint64_t> list_catalog_tree(const std::string& home_path) {
  std::uint64_t files = 0;
  std::vector<std::string> pending{home_path};
  while (!pending.empty()) {
    const std::string directory = std::move(pending.back());
    pending.pop_back();
    // The entry was a directory when examined but may have been replaced since. O_NOFOLLOW makes
    // the open fail if it is now a link, and the same holds for home_path itself.
    auto listing = open_listing(directory, O_NOFOLLOW);
    if (!listing) {
      auto refused = refuse(ReasonCode::provider_unavailable, "cannot list {}: {}", lossy_utf8(directory),
                            listing.error().message());
      refused.error().failed_call = {listing.error().value(), "listed"};
      return refused;
    }
    for (const std::string& name : remaining_names(*listing)) {
      const std::string entry = join_path(directory, name);
      switch (examine_catalog_entry(entry)) {
        case CatalogEntryKind::directory: pending.push_back(entry); continue;
        case CatalogEntryKind::link: return std::unexpected(catalog_link_refusal(entry));
        case CatalogEntryKind::other: return std::unexpected(catalog_special_file_refusal(entry));
        case CatalogEntryKind::regular:
        case CatalogEntryKind::absent:  // vanished since the listing: counted as the listing saw it
          // The count stops at the largest value, as one more step would wrap it to 0.
          if (files != std::numeric_limits<std::uint64_t>::max()) ++files;
          continue;
      }
    }
  }
  return files;
}

void sort_catalog_setups(std::vector<CatalogSetup>& setups) {
  std::stable_sort(setups.begin(), setups.end(),
                   [](const CatalogSetup& a, const CatalogSetup& b) { return a.id() < b.id(); });
}

}  // namespace tolo
