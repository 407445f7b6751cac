/*
 * Reaches directories through held descriptors, so that later steps work on the directory that was
 * opened and not on whatever its path names by then. An absolute path is split into parent and
 * last name, and the name is opened beneath the parent; the prefix opening and the swap check both
 * build on that. Entries inside a prefix are opened beneath a descriptor the caller holds. Where a
 * path or name must still mean the same directory, the identities of open handles are compared,
 * and a mismatch becomes an error.
 */
#include "software/prefix/prefix_directories.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "software/prefix/control_directory.hpp"
#include "software/prefix/prefix_paths.hpp"
#include "software/prefix/software_error.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/descriptor_path.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

namespace {

// O_PATH handles serve as anchors for further opens and for fstat, but cannot be read or synced.
// O_DIRECTORY makes the open fail on anything that is not a directory.
constexpr int kPathDirectory = O_PATH | O_DIRECTORY;

// The last component as written, trailing separators aside: "/p/." ends in
// ".", which is no name to open.
std::optional<std::string_view> last_written_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/p/app/" is first cut to "/p/app" and yields "app". For "/" the loop stops at one character,
  // the part after the slash is empty, and there is no name.
  const std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// A status call that fails answers false, so false does not prove that the entry exists or is
// something else.
bool is_link_at(int dir, std::string_view name) {
  struct stat st {};
  return ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<UniqueFd> open_absolute_directory(std::string_view path) {
  const std::optional<std::string_view> name = last_written_name(path);
  const std::optional<std::string> parent = parent_path(path);
  if (!name || !parent) return std::unexpected(make_software_record_error());
  // A bare name such as "app" has no parent text, and open() fails on an empty path, so the
  // working directory is written as ".".
  const std::string parent_text = parent->empty() ? std::string(".") : *parent;
  UniqueFd parent_fd(::open(parent_text.c_str(), kPathDirectory | O_CLOEXEC));
  if (!parent_fd) return std::unexpected(software_call_error(parent_text, errno_code(errno)));
  auto opened = open_beneath(parent_fd.get(), *name, kPathDirectory);
  if (!opened) return std::unexpected(software_call_error(path, opened.error()));
  return std::move(*opened);
}

Result<std::optional<UniqueFd>> open_entry_if_present(int dir, std::string_view name) {
  // One name only: the confined open must never leave `dir`.
  if (!is_single_entry_name(name))
    return std::unexpected(make_software_record_error());
  auto opened = open_beneath(dir, name, kPathDirectory);
  if (!opened) {
    // Only this error means absent. A file at the name fails too, but must not be mistaken for a
    // free name.
    if (opened.error() == std::errc::no_such_file_or_directory) return std::optional<UniqueFd>{};
    // A link is named, so that its owner can move it away; at the store's own
    // directory, with the way out that keeps the records.
    if (is_link_at(dir, name)) {
      // Without a path for `dir` the link cannot be named in full, and the general error below is
      // returned.
      if (const std::optional<std::string> path = descriptor_path(dir))
        return std::unexpected(name == kSoftwareControlDirectory
                                   ? make_store_link_error(join_path(*path, name), opened.error())
                                   : make_link_in_prefix_error(join_path(*path, name), opened.error()));
    }
    return std::unexpected(software_call_error_at(dir, name, opened.error()));
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return std::unexpected(software_call_error_at(dir, name, errno_code(errno)));
  return std::optional<UniqueFd>{std::move(*opened)};
}

// For "bin/tolo" it looks at "bin" in `dir`, opens it, then looks at "tolo" inside it and answers
// "bin/tolo" if that is the link. Each name is tested before it is opened, since the open refuses
// a link without saying where it stood.
std::optional<std::string> find_link_on_path(int dir, std::string_view relative) {
  if (!is_plain_relative_path(relative)) return std::nullopt;
  std::optional<UniqueFd> held;
  std::string walked;
  for (std::string_view name : path_components(relative)) {
    const int at = held ? held->get() : dir;
    walked = walked.empty() ? std::string(name) : join_path(walked, name);
    if (is_link_at(at, name)) return walked;
    auto next = open_beneath(at, name, kPathDirectory);
    if (!next) return std::nullopt;
    // Replaced last: `at` still refers to the earlier descriptor during both the link test and the
    // open.
    held = std::move(*next);
  }
  return std::nullopt;
}

Result<UniqueFd> check_entry_identity(int dir, std::string_view name, const Identity& identity) {
  std::optional<UniqueFd> entry = TOLO_TRY(open_entry_if_present(dir, name));
  if (!entry) return std::unexpected(make_software_record_error());
  // The identity is read from the opened handle, so the directory returned is the very one
  // compared.
  if (TOLO_TRY(stat_identity(entry->get())) != identity) return std::unexpected(make_software_record_error());
  return std::move(*entry);
}

Result<std::optional<UniqueFd>> open_prefix_if_present(std::string_view path) {
  auto opened = open_absolute_directory(path);
  if (opened) return std::optional<UniqueFd>{std::move(*opened)};
  struct stat st {};
  const std::string text(path);
  // The error above no longer tells plainly whether the path was missing, so the path is asked
  // again. A missing parent gives ENOENT as well and also counts as no prefix.
  if (::lstat(text.c_str(), &st) != 0 && errno == ENOENT) return std::optional<UniqueFd>{};
  return std::unexpected(std::move(opened).error());
}

Result<UniqueFd> duplicate_held(int held) {
  // The lower bound of 3 keeps the copy off the standard streams even when one of them is closed,
  // and close-on-exec is set in the same call.
  UniqueFd copy(::fcntl(held, F_DUPFD_CLOEXEC, 3));
  if (!copy) return std::unexpected(software_call_error_on(held, errno_code(errno)));
  return copy;
}

namespace {

// What stands at `path` now, as the refusal of a swap words it.
std::string describe_standing(std::string_view path) {
  const std::string text(path);
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0)
    return errno == ENOENT ? "nothing stands there now" : fmt::format("it cannot be looked at: {}", errno_text(errno));
  if (S_ISLNK(st.st_mode)) {
    // readlink adds no terminator and returns the number of bytes written, hence the resize; a
    // target longer than 4096 bytes is cut there.
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(text.c_str(), target.data(), target.size());
    if (n < 0) return "a symbolic link stands there now";
    target.resize(static_cast<std::size_t>(n));
    return fmt::format("a symbolic link to {} stands there now", target);
  }
  if (S_ISDIR(st.st_mode)) return "another directory stands there now";
  return "something else than a directory stands there now";
}

}  // namespace

// Looks at the path once, so that message, cause and way out all describe the same finding.
ProviderError make_swapped_entry_error(std::string_view path, int held) {
  const std::string standing = describe_standing(path);
  ProviderError error = make_software_record_error();
  error.message = fmt::format("{}; {} is no longer the directory this command holds: {}", kSoftwareRecordMessage,
                              path, standing);
  error.cause = NamedCause{NamedCause::Kind::in_the_way, std::string(path), standing, 0};
  // Where the held directory is now, when the system still names it there.
  std::optional<std::string> now = held >= 0 ? descriptor_path(held) : std::nullopt;
  // Linux appends " (deleted)" to the path of a removed directory, which cannot be moved back; a
  // path equal to the expected one would ask for a move onto itself.
  if (now && (now->ends_with(" (deleted)") || paths_equal(*now, path))) now.reset();
  // Depends on the wording of describe_standing: its sentence for an empty place must keep
  // starting with "nothing".
  const bool something_there = !standing.starts_with("nothing");
  std::string put_back =
      now ? fmt::format("move {} back to {}", *now, path) : fmt::format("put the directory that was at {} back", path);
  // If the held directory is now at /q and another stands at /p, this reads "move what stands at
  // /p away and move /q back to /p".
  if (something_there) put_back = fmt::format("move what stands at {} away and {}", path, put_back);
  error.set_way_out(Clause{fmt::format("{}, then run the same command again", put_back)});
  return error;
}

Result<void> check_path_leads_to(std::string_view path, int held) {
  auto opened = open_absolute_directory(path);
  if (!opened) {
    // A directory still there that could not be opened this time met a
    // failed call, which says nothing of a swap: that call is named.
    struct stat st {};
    if (::lstat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return std::unexpected(std::move(opened).error());
    return std::unexpected(make_swapped_entry_error(path, held));
  }
  // A failed status call returns its own error; only two identities that were read and differ are
  // reported as a swap.
  if (TOLO_TRY(stat_identity(opened->get())) != TOLO_TRY(stat_identity(held)))
    return std::unexpected(make_swapped_entry_error(path, held));
  return {};
}

Result<Identity> stat_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(software_record_error_from(errno_code(errno)));
  return identity_of(st);
}

Result<void> sync_prefix_directory(int dir) {
  // The helper returns an errno value, with 0 for success, which fail_write turns into the error
  // for this directory.
  if (int err = fsync_directory_at(dir); err != 0) return fail_write(err, dir);
  return {};
}

}  // namespace tolo
