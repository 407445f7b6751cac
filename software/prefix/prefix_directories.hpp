#pragma once
// Opening the directories of a prefix: by absolute path or beneath a held
// directory, as path-only handles (anchors for further opens and status,
// not for listing), never following a symbolic link at the name opened.
// Every failure is the software catch-all error.

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/identity.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// A prefix a command resolved once: its path, which names it (and gives the
// text of the links bin holds), and the directory held open beneath which
// everything in it is reached.
struct PrefixAt {
  std::string_view path;
  int fd = -1;
};

// The directory at `path`: its parent is opened by path (links in it are
// followed), its last component, which must be a name (not ".", ".." or a
// root), beneath that without following a link. Whether the path is
// absolute is the caller's check.
Result<UniqueFd> open_absolute_directory(std::string_view path);

// The directory `name` beneath `dir`, or none when nothing has that name. A
// link, a file or any other failure is the catch-all error; a link (but at
// the store's own name) is named in it, as make_link_in_prefix_error says.
Result<std::optional<UniqueFd>> open_entry_if_present(int dir, std::string_view name);

// The first name along the plain relative path `relative` beneath `dir`
// that is a symbolic link, as the path up to and with it; none when each
// name is a directory, or one is missing or cannot be looked at. Nothing is
// followed.
std::optional<std::string> find_link_on_path(int dir, std::string_view relative);

// The directory `name` beneath `dir`, which must be present with the
// recorded identity.
Result<UniqueFd> check_entry_identity(int dir, std::string_view name, const Identity& identity);

// The prefix directory, or none when nothing exists at the path (a dangling
// link exists, and is refused).
Result<std::optional<UniqueFd>> open_prefix_if_present(std::string_view path);

// A second descriptor of the directory held at `held`, for a callee that
// keeps one of its own.
Result<UniqueFd> duplicate_held(int held);

// After a command has resolved a directory and holds it, the one look it
// makes by path: `path` still leads, without a link at its last name, to
// the directory held at `held`. Anything else there (nothing, a link,
// another directory, a file) is the refusal that names `path`, what stands
// there now, and the way out (the held directory put back, then the same
// command); nothing is changed. The error names where the held directory
// is now when the system still tells it (none for `held` -1).
Result<void> check_path_leads_to(std::string_view path, int held);
ProviderError make_swapped_entry_error(std::string_view path, int held);

// Device and inode of an open handle.
Result<Identity> stat_identity(int fd);

// fsync of a directory (reopened for reading), repeated while interrupted.
Result<void> sync_prefix_directory(int dir);

}  // namespace tolo
