#pragma once
// What a repair finds where the installer's own bytes should be (a version
// tree that no longer matches its receipt, a file of someone's standing at
// bin/<command>) is moved, never removed: into the prefix's control
// directory, which no prefix digest and no operation scope looks into, the
// way the backup pool keeps incomplete captures in its quarantine. One
// operation moves its finds into one directory,
// <prefix>/.tolo-setup-system/set-aside/<its quarantine's name without the
// dot>, each under its path below the prefix ("1.0.0", "bin/tolo").

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::string_view kSetAsideDirectory = "set-aside";

// ".tolo-setup-system/set-aside/" and `quarantine` (".replaced-…" or
// ".removing-…") without its leading dot: relative to the prefix.
std::string set_aside_directory(std::string_view quarantine);

// Whether `path` can be such a directory: the control directory's
// "set-aside" and one plain name below it.
bool is_set_aside_directory(std::string_view path);

// Whether what is set aside has its place: the control directory and its
// "set-aside" beneath the prefix open at `prefix` are each a directory, or
// absent. Anything else standing at either name (a file, or a link, which is
// never followed) is someone's: the refusal names it, under `prefix_path`,
// and says to move it out of the prefix and apply the same plan again.
// `admitted` says whether the operation is recorded already (the same plan
// then finishes it) or nothing is pending.
Result<void> check_set_aside_place(int prefix, std::string_view prefix_path, bool admitted);

// `directory` (relative to the prefix open at `prefix`) when a directory
// stands there, reached through directories only; none otherwise. An answer
// names where something was set aside only while it is there: a tree its
// owner took out of the prefix before it could be moved there never got
// there.
std::optional<std::string> standing_set_aside(int prefix, const std::optional<std::string>& directory);

// Moves the entry `name` of the directory open at `from` to
// <set_aside_directory(quarantine)>/<path> beneath the prefix open at
// `prefix`, `path` being where the entry stood below the prefix ("1.0.0" for
// a version tree, even when it is moved from its quarantine name;
// "bin/tolo"). The directories on the way are made when missing (mode 0700,
// each synced into its parent); nothing standing at the destination is
// replaced. Both directories are synced after the move. What stands in the
// way of the set-aside directory is refused as check_set_aside_place says.
Result<void> set_aside_entry(int prefix, std::string_view quarantine, int from, std::string_view name,
                             std::string_view path);

}  // namespace tolo
