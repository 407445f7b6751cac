#pragma once
// Refusing symbolic links where the system is about to write, and finding
// every link in a tree before a backup copies it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "storage/fs/path_parents.hpp"

namespace tolo {

// What a walk of a tree that never follows a link met beside what it
// counted, so that a later look for links beneath the directories it walked
// need not walk them again: the selected directories it walked whole and
// every link it met beneath them, by their relative paths ("/"-separated,
// as the walk names them), and each entry it passed over unseen (a staging
// name) by its path and its relative path; and the status it took of each
// selected path (without following a link; ENOENT for one not there), in
// the order of their relative paths' bytes.
struct WalkedLinks {
  struct PassedOver {
    std::string path;
    std::string relative;
  };
  struct Selected {
    std::string relative;
    EntryStatus status;
  };
  std::vector<Selected> selected;
  std::vector<std::string> walked;
  std::vector<std::string> links;
  std::vector<PassedOver> passed_over;
};

// Succeeds when nothing exists at `path` or the entry there (examined
// without following a link) is not a symbolic link. A link is
// integrity_mismatch "{} is a symbolic link and is not written through";
// an entry that cannot be examined is state_unavailable "cannot read {}".
Result<void> refuse_symlink_entry(std::string_view path);

// The same for the entry `name` beneath the open directory `dir_fd`;
// `path` names it in messages.
Result<void> refuse_symlink_entry_at(int dir_fd, const std::string& name, std::string_view path);

// Appends `relative` for a link at `path`, and relative + "/" + name for
// every link beneath it, in walk order; never follows a link. A missing
// path contributes nothing. Failures, state_unavailable: "cannot stat {}",
// "cannot list {}: {error}", "cannot read an entry of {}: {error}".
Result<void> collect_symlinks_under(std::string_view path, std::string_view relative, std::vector<std::string>& out);

// collect_symlinks_under for each of `relatives` in turn, at its path beneath
// `root` (root joined with it), with the same results and the same first
// failure; the paths are examined first, each by name in its directory held
// open, many of them on a few threads (stat_each_beneath). With `examined`,
// it is given each path's status as that lookup took it (without following
// a link), in the order of `relatives`, so that a caller reading them next
// need not look them up again; left empty when the root cannot be opened.
// With `walked`, taken under the same lock, a path whose status it took is
// not looked up again, and a directory at or beneath one
// it walked whole, with no link nor entry passed over at a directory above
// it, is not walked again: the links it met there are appended (in the
// walk's order rather than this one's), and each entry it passed over
// there is looked at as collect_symlinks_under looks.
Result<void> collect_symlinks_under_each(std::string_view root, const std::vector<std::string>& relatives,
                                         std::vector<std::string>& out,
                                         std::vector<EntryStatus>* examined = nullptr,
                                         const WalkedLinks* walked = nullptr);

}  // namespace tolo
