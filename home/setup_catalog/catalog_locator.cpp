/*
 * Decides which catalog an invocation uses. The process's surroundings are first gathered into a
 * CatalogSearch, and the search then works from that value, so it can be run with made-up inputs.
 * A directory on disk is returned with a null handle; when the search yields none, the compiled-in
 * files are unpacked and the returned handle owns the new directory. The summary code calls only
 * the on-disk half and so avoids unpacking.
 */
#include "home/setup_catalog/catalog_locator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "home/setup_catalog/catalog_entries.hpp"
#include "home/setup_catalog/catalog_unpack.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {
namespace {

constexpr std::string_view kSetupsDirectory = "setups";

// Uses stat, not lstat: the catalog's own directory may be a link, unlike the entries inside it. A
// dangling link fails the call and gives false.
bool is_directory_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A candidate qualifies when one of its entries is a setup directory with a
// regular setup.json; neither is looked at through a link.
bool holds_a_setup(const std::string& candidate) {
  UniqueFd fd(::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  auto listing = DirectoryListing::open(fd.get());
  if (!listing) return false;
  while (true) {
    auto name = listing->next();
    // The end of the listing and a read error both mean that no setup was found here, so the
    // search moves on to the next candidate.
    if (!name || !*name) return false;
    const std::string entry = join_path(candidate, **name);
    if (examine_catalog_entry(entry) == CatalogEntryKind::directory &&
        examine_catalog_entry(join_path(entry, "setup.json")) == CatalogEntryKind::regular)
      return true;
  }
}

// The program's directory and up to three of its ancestors, then the
// working directory, each joined with setups/<harness id>.
std::vector<std::string> catalog_candidates(const HarnessDescriptor& descriptor, const CatalogSearch& search) {
  std::vector<std::string> directories;
  if (search.executable) {
    std::optional<std::string> directory = parent_path(*search.executable);
    // For /a/b/c/d/prog the four rounds add /a/b/c/d, /a/b/c, /a/b and /a. A shorter path ends the
    // loop early, once no parent is left. The order is the priority: the nearest directory is
    // tried first, the working directory last.
    for (int level = 0; level < 4 && directory && !directory->empty(); ++level) {
      directories.push_back(*directory);
      directory = parent_path(*directory);
    }
  }
  if (search.working_directory) directories.push_back(*search.working_directory);

  std::vector<std::string> candidates;
  for (const std::string& directory : directories)
    candidates.push_back(join_path(join_path(directory, kSetupsDirectory), descriptor.harness_id));
  return candidates;
}

ProtocolResult<SetupCatalog> unpack_embedded_catalog(const HarnessDescriptor& descriptor,
                                                     const CatalogSearch& search) {
  const std::string base = search.temporary_base.value_or("/tmp");
  // The directory name is built from the provider id, the process id and a counter, so two
  // unpackings in one process do not share a directory.
  auto unpacked = unpack_catalog_files(next_unpack_directory(base, descriptor.provider_id), descriptor.setup_catalog);
  if (unpacked) return std::move(*unpacked);
  auto refused = refuse(ReasonCode::provider_unavailable,
                        "no setup catalog was found; point {}_SETUP_CATALOG at one, or run from a tree that ships {}/; "
                        "the compiled-in catalog could not be unpacked: {}",
                        catalog_variable_stem(descriptor), kSetupsDirectory, unpacked.error().why);
  refused.error().failed_call = {unpacked.error().failed_call};
  return refused;
}

// Copies the value, since a later change to the environment may invalidate the pointer from
// getenv. A variable that is set but empty stays distinct from one that is not set.
std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string uppercase_program_name(const HarnessDescriptor& descriptor) {
  std::string name(descriptor.provider_id);
  // Changes ASCII letters only, so the variable's name does not depend on the locale.
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

std::string catalog_variable_stem(const HarnessDescriptor& descriptor) {
  std::string stem = uppercase_program_name(descriptor);
  for (char& c : stem)
    if (c == '-') c = '_';
  return stem;
}

std::string setup_catalog_variable(const HarnessDescriptor& descriptor) {
  return catalog_variable_stem(descriptor) + "_SETUP_CATALOG";
}

CatalogSearch process_catalog_search(const HarnessDescriptor& descriptor) {
  CatalogSearch search;
  search.variable = environment(setup_catalog_variable(descriptor));
  std::error_code error;
  // A failure leaves the field unset and the search goes on without the program's directories. The
  // error object can be shared with the next call, because each call clears it on success.
  if (auto executable = std::filesystem::read_symlink("/proc/self/exe", error); !error)
    search.executable = executable.string();
  if (auto cwd = std::filesystem::current_path(error); !error) search.working_directory = cwd.string();
  // An empty TMPDIR names no directory; unpacking would land in the working
  // directory instead of the temporary one.
  if (auto tmpdir = environment("TMPDIR"); tmpdir && !tmpdir->empty()) search.temporary_base = *tmpdir;
  return search;
}

std::optional<std::string> first_catalog_candidate(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates)
    if (is_directory_following_links(candidate) && holds_a_setup(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::string> find_catalog_directory(const HarnessDescriptor& descriptor, const CatalogSearch& search) {
  // A value that is not valid UTF-8 is treated as if the variable were not set, so the candidates
  // are still tried. A valid value settles the matter here, whether or not it names a directory.
  if (search.variable && is_valid_utf8(*search.variable)) {
    // Unlike a candidate, the named directory need not hold a setup: an empty one is accepted and
    // later loads as a catalog without setups.
    if (is_directory_following_links(*search.variable)) return *search.variable;
    return std::nullopt;
  }
  return first_catalog_candidate(catalog_candidates(descriptor, search));
}

ProtocolResult<SetupCatalog> locate_setup_catalog(const HarnessDescriptor& descriptor, const CatalogSearch& search) {
  // The null handle marks a directory that was already there and must not be removed when the
  // catalog is dropped.
  if (auto found = find_catalog_directory(descriptor, search)) return SetupCatalog{std::move(*found), nullptr};
  return unpack_embedded_catalog(descriptor, search);
}

ProtocolResult<SetupCatalog> locate_setup_catalog(const HarnessDescriptor& descriptor) {
  return locate_setup_catalog(descriptor, process_catalog_search(descriptor));
}

}  // namespace tolo
