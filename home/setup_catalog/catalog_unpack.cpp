#include "home/setup_catalog/catalog_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>

#include "storage/atomic/staging.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/tree_removal.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {
namespace {

std::atomic<unsigned long long> unpack_counter{0};

std::unexpected<UnpackFailure> failure(int err) { return std::unexpected(UnpackFailure{errno_text(err), err}); }

// Best effort; removes a link itself, never what it points to.
void remove_tree(const std::string& path) { (void)remove_tree_at(AT_FDCWD, path, ClosedDirectories::refuse); }

// Opens the directory `name` beneath `dir_fd`, creating it when absent. An
// existing link or non-directory there fails the open (O_NOFOLLOW).
std::expected<UniqueFd, UnpackFailure> enter_directory(int dir_fd, const std::string& name) {
  if (int err = make_directory(dir_fd, name, 0777); err != 0 && err != EEXIST) return failure(err);
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return failure(errno);
  return fd;
}

// Creates one catalog file beneath the root, its parent directories first.
std::expected<void, UnpackFailure> write_catalog_file(int root_fd, const EmbeddedFile& file) {
  std::vector<std::string_view> components = path_components(file.path);
  if (components.empty()) return std::unexpected(UnpackFailure{fmt::format("{} is not a relative file path", file.path)});
  for (std::string_view component : components)
    if (component == "/" || component == "." || component == "..")
      return std::unexpected(UnpackFailure{fmt::format("{} is not a relative file path", file.path)});

  UniqueFd parent;
  int at = root_fd;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = enter_directory(at, std::string(components[i]));
    if (!next) return std::unexpected(std::move(next).error());
    parent = std::move(*next);
    at = parent.get();
  }
  auto out = create_file(at, components.back(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (!out) return failure(out.error().value());
  if (auto wrote = write_all(out->get(), file.content); !wrote) return failure(wrote.error().value());
  return {};
}

}  // namespace

TemporaryCatalogDirectory::~TemporaryCatalogDirectory() { remove_tree(path_); }

std::string next_unpack_directory(std::string_view base, std::string_view provider_id) {
  return join_path(base, fmt::format("{}-{}-{}", provider_id, ::getpid(), unpack_counter.fetch_add(1)));
}

std::expected<SetupCatalog, UnpackFailure> unpack_catalog_files(const std::string& directory,
                                                                std::span<const EmbeddedFile> files) {
  // A leftover of an earlier process with the same id goes first.
  remove_tree(directory);
  // Each failure names the path it was met at.
  const auto at = [&](std::string_view path, UnpackFailure cause) {
    return std::unexpected(UnpackFailure{fmt::format("{}: {}", path, cause.why), cause.failed_call});
  };
  const auto call = [](int err) { return UnpackFailure{errno_text(err), err}; };
  if (auto parent = parent_path(directory); parent && !parent->empty())
    if (auto made = create_directory_all(*parent); !made) return at(*parent, call(made.error().value()));
  if (int err = make_directory(AT_FDCWD, directory, 0700); err != 0) return at(directory, call(err));
  // From here on the directory is ours, and the handle removes it on every path.
  auto handle = std::make_shared<const TemporaryCatalogDirectory>(directory);

  UniqueFd root(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return at(directory, call(errno));
  // Whatever the umask made of it.
  if (int err = set_mode(root.get(), 0700); err != 0) return at(directory, call(err));
  for (const EmbeddedFile& file : files)
    if (auto written = write_catalog_file(root.get(), file); !written)
      return at(join_path(directory, file.path), std::move(written).error());
  return SetupCatalog{directory, std::move(handle)};
}

}  // namespace tolo
