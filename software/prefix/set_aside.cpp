#include "software/prefix/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <vector>

#include "software/observation/tree_observation.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/descriptor_path.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

namespace {

constexpr mode_t kSetAsideMode = 0700;

// The directory `name` beneath `dir`, made when missing.
Result<UniqueFd> ensure_directory(int dir, std::string_view name) {
  std::optional<UniqueFd> found = TOLO_TRY(open_entry_if_present(dir, name));
  if (found) return std::move(*found);
  if (const int err = make_directory(dir, name, kSetAsideMode); err != 0) return fail_write(err, dir);
  TOLO_TRY_VOID(sync_prefix_directory(dir));
  found = TOLO_TRY(open_entry_if_present(dir, name));
  if (!found) return std::unexpected(make_software_record_error());
  return std::move(*found);
}

// The refusal of moving the entry `name` of `from` into `into` with the
// system error `err`, naming the directory whose permission refused. A
// directory that changes parent must be writable itself, since its ".."
// changes with it: a read-only tree is named, not the set-aside directory,
// which is the provider's and writable.
std::unexpected<ProviderError> fail_move(int err, int from, std::string_view name, int into) {
  if (err == EACCES || err == EPERM) {
    const std::string owned(name);
    struct stat st {};
    const bool directory = ::fstatat(from, owned.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (directory && ::faccessat(from, owned.c_str(), W_OK, AT_EACCESS) != 0) {
      if (const std::optional<std::string> parent = descriptor_path(from))
        return std::unexpected(software_write_error(err, join_path(*parent, name)));
    }
    if (::faccessat(from, ".", W_OK, AT_EACCESS) != 0) return fail_write(err, from);
  }
  return fail_write(err, into);
}

std::string_view kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a file";
  return "a special file";
}

// The directory `name` beneath `dir` when it is one; none when nothing has
// that name. `path` names it in the refusal of anything else.
Result<std::optional<UniqueFd>> place_directory(int dir, std::string_view name, const std::string& path,
                                                bool admitted) {
  struct stat st {};
  const std::string owned(name);
  if (::fstatat(dir, owned.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<UniqueFd>{};
    return std::unexpected(software_record_error_from(errno_code(errno)));
  }
  if (!S_ISDIR(st.st_mode))
    return fail(ErrorCode::recovery_required,
                "{}; {} is {}, not the directory in which this provider keeps what it sets aside{}: move it out of "
                "the prefix, then apply the same plan again",
                kSoftwareRecordMessage, path, kind_of(st.st_mode), admitted ? "" : "; nothing is pending");
  return open_entry_if_present(dir, name);
}

}  // namespace

Result<void> check_set_aside_place(int prefix, std::string_view prefix_path, bool admitted) {
  const std::string control = join_path(prefix_path, kPrefixControlName);
  std::optional<UniqueFd> found = TOLO_TRY(place_directory(prefix, kPrefixControlName, control, admitted));
  if (found)
    TOLO_TRY(place_directory(found->get(), kSetAsideDirectory, join_path(control, kSetAsideDirectory), admitted));
  return {};
}

std::string set_aside_directory(std::string_view quarantine) {
  std::string_view name = quarantine;
  if (name.starts_with('.')) name.remove_prefix(1);
  return join_path(join_path(kPrefixControlName, kSetAsideDirectory), name);
}

bool is_set_aside_directory(std::string_view path) {
  const std::vector<std::string_view> names = path_components(path);
  return is_plain_relative_path(path) && names.size() == 3 && names[0] == kPrefixControlName &&
         names[1] == kSetAsideDirectory;
}

std::optional<std::string> standing_set_aside(int prefix, const std::optional<std::string>& directory) {
  if (!directory || !is_set_aside_directory(*directory)) return std::nullopt;
  // Only what proves it is not there (nothing, or no directory, on the way)
  // leaves it unnamed; a call that failed otherwise proves nothing.
  auto opened = open_beneath(prefix, *directory, O_PATH | O_DIRECTORY);
  const auto absent = {std::errc::no_such_file_or_directory, std::errc::not_a_directory,
                       std::errc::too_many_symbolic_link_levels};
  if (!opened && std::ranges::any_of(absent, [&](std::errc err) { return opened.error() == err; })) return std::nullopt;
  return directory;
}

Result<void> set_aside_entry(int prefix, std::string_view quarantine, int from, std::string_view name,
                             std::string_view path) {
  if (!is_plain_name(name) || !is_plain_relative_path(path)) return std::unexpected(make_software_record_error());
  TOLO_TRY_VOID(check_set_aside_place(prefix, descriptor_path(prefix).value_or(""), true));
  const std::string directory = set_aside_directory(quarantine);
  const std::vector<std::string_view> places = path_components(directory);
  const std::vector<std::string_view> below = path_components(path);
  UniqueFd into = TOLO_TRY(ensure_directory(prefix, places[0]));
  for (std::size_t k = 1; k < places.size(); ++k) into = TOLO_TRY(ensure_directory(into.get(), places[k]));
  for (std::size_t k = 0; k + 1 < below.size(); ++k) into = TOLO_TRY(ensure_directory(into.get(), below[k]));
  if (auto moved = move_entry_without_replacing(from, name, into.get(), below.back()); !moved)
    return fail_move(moved.error().value(), from, name, into.get());
  TOLO_TRY_VOID(sync_prefix_directory(into.get()));
  return sync_prefix_directory(from);
}

}  // namespace tolo
