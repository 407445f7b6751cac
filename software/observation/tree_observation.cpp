/*
 * Walks a directory tree through open descriptors and reduces it to a SHA-256 digest, within
 * bounds on time, depth, names and bytes. A caller first feeds a domain text into the hasher of a
 * TreeObservation, then observe_tree records a directory before its children, taken in byte order,
 * and finish takes the digest. Files, links and directories are looked at twice, and a difference
 * ends the walk with the same error as a passed bound. The last function computes a stage digest
 * from a recorded list instead of the disk, so its framing and order must stay those of the walk.
 */
#include "software/observation/tree_observation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "platform/sha256.hpp"
#include "platform/unicode.hpp"
#include "software/prefix/control_directory.hpp"
#include "software/prefix/software_error.hpp"
#include "storage/fs/descriptor_path.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWalkBudget = std::chrono::seconds(20);
constexpr std::size_t kReadChunk = 16'384;

// Serves alike for a passed bound and for a tree that changed during the walk, so the caller
// cannot tell the two apart from it.
std::unexpected<ProviderError> limits() { return std::unexpected(make_observation_limits_error()); }

// The limits error naming what stands in the walk's way, so that the
// prefix's owner can move it and go on: the entry `name` of the directory
// open at `dir` (the directory itself when `name` is empty), why, and what
// to do about it, as its way out, when that is known.
std::unexpected<ProviderError> in_the_way_at(std::string_view path, std::string_view cause,
                                             std::string_view remedy) {
  ProviderError error = make_observation_limits_error();
  error.add(fmt::format("{}: {}", lossy_utf8(path), cause));
  if (!remedy.empty()) error.way_out = Clause{std::string(remedy)};
  return std::unexpected(std::move(error));
}

std::string entry_path(int dir, std::string_view name) {
  std::string path = descriptor_path(dir).value_or(".");
  return name.empty() ? path : join_path(path, name);
}

std::unexpected<ProviderError> in_the_way(int dir, std::string_view name, std::string_view cause,
                                          std::string_view remedy) {
  return in_the_way_at(entry_path(dir, name), cause, remedy);
}

constexpr std::string_view kMoveItOut = "move it out of the prefix";

// A system call on the entry failed with `err`: the cause is the system's
// own text; a permission the owner lacks can be given or the entry moved.
std::unexpected<ProviderError> call_failed_at(std::string_view path, int err) {
  const bool denied = err == EACCES || err == EPERM;
  auto error = in_the_way_at(path, errno_text(err), denied ? fmt::format("make it readable or {}", kMoveItOut) : "");
  error.error().source = errno_text(err);
  error.error().failure = std::error_code(err, std::system_category());
  error.error().failed_call = {err};
  return error;
}

std::unexpected<ProviderError> in_the_way(int dir, std::string_view name, int err) {
  return call_failed_at(entry_path(dir, name), err);
}

// A second look at an entry seen a moment ago: finding it gone or of
// another kind means it changed while it was read; any other failure is the
// call's, and named.
std::unexpected<ProviderError> second_look_failed(int dir, std::string_view name, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return limits();
  return in_the_way(dir, name, err);
}

// An entry that is no directory, regular file or symbolic link is never
// opened (a FIFO's open could block), only named.
std::unexpected<ProviderError> special_in_the_way(int dir, std::string_view name, mode_t mode) {
  std::string_view kind = "a special file";
  if (S_ISFIFO(mode)) kind = "a FIFO";
  if (S_ISSOCK(mode)) kind = "a socket";
  if (S_ISBLK(mode) || S_ISCHR(mode)) kind = "a device file";
  return in_the_way(dir, name, fmt::format("{}, not a directory, regular file or symbolic link", kind), kMoveItOut);
}

// The state of one walk; dropped when its digest operation returns.
struct TreeObservation {
  // The clock starts when the observation is made, so the budget covers the whole walk and not one
  // directory.
  Clock::time_point start = Clock::now();
  // Names kept from all directories so far. Names left out at the root are not counted, which lets
  // a prefix holding nothing else pass as empty.
  std::uint64_t listed = 0;
  std::uint64_t bytes_read = 0;
  Sha256 hasher;
  // Engaged only by check_stage_digest; otherwise entries are hashed and not kept.
  std::optional<std::vector<receipt::Entry>> inventory;
  std::uint64_t inventory_size = 0;
  std::set<std::string> excluded_paths;
  bool with_identities = false;
  // Omits the record of bin itself, while its contents are still walked.
  bool skip_bin_entry = false;
  ScopeModes modes;

  // 20 s and 0 ns still pass.
  bool out_of_time() const { return Clock::now() - start > kWalkBudget; }
};

bool same_observed_metadata(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         (a.st_mode & 07777) == (b.st_mode & 07777);
}

// The hasher gets the raw payload and the inventory its text, so a file's 32 digest bytes become
// 64 hex digits only for the latter.
Result<void> record_tree_entry(TreeObservation& obs, std::string_view path, receipt::EntryKind kind,
                               std::uint32_t mode, std::string_view payload) {
  feed_tree_entry(obs.hasher, path, kind, mode, payload);
  if (!obs.inventory) return {};
  std::string text;
  switch (kind) {
    case receipt::EntryKind::directory: break;
    case receipt::EntryKind::file: text = hex_lower(payload); break;
    case receipt::EntryKind::link:
      if (!is_valid_utf8(payload)) return limits();
      text = std::string(payload);
      break;
  }
  // Each entry is charged a flat 128 bytes beyond its texts: a file at "a/b" costs 3 + 64 + 128 =
  // 195. The total is tested before the entry is stored.
  obs.inventory_size += path.size() + text.size() + 128;
  if (obs.inventory_size > kInventoryLimit) return limits();
  obs.inventory->push_back(receipt::Entry{std::string(path), kind, mode, std::move(text)});
  return {};
}

// O_NONBLOCK matters when a FIFO takes the file's name after the caller's fstatat: the open
// returns at once and the S_ISREG test then refuses it. O_NOFOLLOW makes the open fail for a link
// put there.
constexpr int kFileOpen = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
constexpr int kTreeDirectoryOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Result<void> hash_observed_file(TreeObservation& obs, int dir, const std::string& name, std::string_view path) {
  UniqueFd file(::openat(dir, name.c_str(), kFileOpen));
  if (!file) return in_the_way(dir, name, errno);
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) return in_the_way(dir, name, errno);
  if (!S_ISREG(before.st_mode) || before.st_size < 0) return limits();
  const auto size = static_cast<std::uint64_t>(before.st_size);
  // The subtraction cannot wrap, because the loop below ends the walk as soon as bytes_read passes
  // the limit. With 10 bytes left of it, a file of 11 is refused before any of it is read.
  if (size > kObservationContentLimit - obs.bytes_read) return limits();

  Sha256 content;
  std::vector<char> buffer(kReadChunk);
  std::uint64_t count = 0;
  while (true) {
    if (obs.out_of_time()) return limits();
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) return in_the_way(dir, name, errno);
    if (got == 0) break;
    obs.bytes_read += static_cast<std::uint64_t>(got);
    count += static_cast<std::uint64_t>(got);
    if (obs.bytes_read > kObservationContentLimit || count > size) return limits();
    content.update(buffer.data(), static_cast<std::size_t>(got));
  }

  // The held descriptor shows whether the file was altered; opening the name again shows whether
  // it still leads to that file. Both must match the state taken before the first read.
  UniqueFd again(::openat(dir, name.c_str(), kFileOpen));
  if (!again) return second_look_failed(dir, name, errno);
  if (count != size) return limits();
  struct stat after {};
  struct stat named {};
  if (::fstat(file.get(), &after) != 0 || ::fstat(again.get(), &named) != 0) return in_the_way(dir, name, errno);
  if (!same_observed_metadata(after, before) || !same_observed_metadata(named, before)) return limits();

  const Sha256Digest digest = content.finish();
  return record_tree_entry(obs, path, receipt::EntryKind::file, static_cast<std::uint32_t>(before.st_mode & 07777),
                           std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

SysResult<std::string> read_link_text(int dir, const std::string& name) {
  // readlinkat cuts a long target without an error, so there is room for one byte more than
  // allowed: a target that fills the buffer is over the limit and the caller refuses it.
  std::string target(kObservationPathBytes + 1, '\0');
  const ssize_t got = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (got < 0) return sys_fail(errno);
  target.resize(static_cast<std::size_t>(got));
  return target;
}

// Hashes the directory's own record, then its names in sorted order, going down into a
// subdirectory before the next name. The caller keeps `dir` open; `path` is relative to the root
// and empty there, and `excluded` is matched at depth 0 alone.
Result<void> observe_tree(TreeObservation& obs, int dir, const std::string& path, std::size_t depth,
                          std::string_view excluded) {
  if (obs.out_of_time() || depth > kObservationDepthLimit) return limits();
  struct stat start {};
  if (::fstat(dir, &start) != 0) return in_the_way(dir, "", errno);
  if (!(obs.skip_bin_entry && path == "bin")) {
    std::uint32_t mode = static_cast<std::uint32_t>(start.st_mode & 07777);
    if (path.empty() && obs.modes.root) mode = *obs.modes.root;
    if (path == "bin" && obs.modes.bin) mode = *obs.modes.bin;
    TOLO_TRY_VOID(record_tree_entry(obs, path, receipt::EntryKind::directory, mode, ""));
    // Device and inode follow the record as two further frames, so a tree with equal contents but
    // other directories gives another digest.
    if (obs.with_identities) {
      const bool replaced = path == "bin" && obs.modes.bin_identity;
      feed_integer_frame(obs.hasher, replaced ? obs.modes.bin_identity->device : static_cast<std::uint64_t>(start.st_dev), 8);
      feed_integer_frame(obs.hasher, replaced ? obs.modes.bin_identity->inode : static_cast<std::uint64_t>(start.st_ino), 8);
    }
  }

  // Names are collected before any is visited, because the order a directory lists them in is not
  // fixed and the digest depends on order. The inner block ends the listing before the descent
  // begins.
  std::vector<std::string> names;
  {
    auto listing = DirectoryListing::open(dir);
    if (!listing) return in_the_way(dir, "", listing.error().value());
    while (true) {
      if (obs.out_of_time()) return limits();
      auto name = listing->next();
      if (!name) return in_the_way(dir, "", name.error().value());
      if (!*name) break;
      // An empty `excluded` matches no name and turns off the second comparison too, so a stage
      // tree is hashed whole.
      if (depth == 0 && (**name == excluded || (!excluded.empty() && **name == ".olvent-software"))) continue;
      if (++obs.listed > kObservationNameLimit) return limits();
      names.push_back(std::move(**name));
    }
  }
  // An absent "bin" stands for the one recorded, left empty.
  const bool bin_absent = depth == 0 && obs.modes.bin_identity && obs.modes.bin && !obs.skip_bin_entry &&
                          std::find(names.begin(), names.end(), "bin") == names.end();
  // Added before the sort, so that the recorded bin takes the place in the hash that one on disk
  // would have.
  if (bin_absent) names.emplace_back("bin");
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    if (obs.out_of_time()) return limits();
    if (bin_absent && name == "bin") {
      TOLO_TRY_VOID(record_tree_entry(obs, name, receipt::EntryKind::directory, *obs.modes.bin, ""));
      feed_integer_frame(obs.hasher, obs.modes.bin_identity->device, 8);
      feed_integer_frame(obs.hasher, obs.modes.bin_identity->inode, 8);
      continue;
    }
    if (!is_valid_utf8(name) || name.size() > kObservationPathBytes) return limits();
    const std::string relative = path.empty() ? name : path + "/" + name;
    if (relative.size() > kObservationPathBytes) return limits();
    // Skipping a directory here skips all beneath it, since it is not opened.
    if (obs.excluded_paths.contains(relative)) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return in_the_way(dir, name, errno);
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child(::openat(dir, name.c_str(), kTreeDirectoryOpen));
      if (!child) return in_the_way(dir, name, errno);
      TOLO_TRY_VOID(observe_tree(obs, child.get(), relative, depth + 1, excluded));
      // The name may have been given to another directory during the descent; opening it again and
      // comparing it with the child just walked shows that.
      UniqueFd again(::openat(dir, name.c_str(), kTreeDirectoryOpen));
      if (!again) return second_look_failed(dir, name, errno);
      struct stat first {};
      struct stat second {};
      if (::fstat(child.get(), &first) != 0 || ::fstat(again.get(), &second) != 0) return in_the_way(dir, name, errno);
      if (!same_observed_metadata(first, second)) return limits();
    } else if (S_ISREG(st.st_mode)) {
      TOLO_TRY_VOID(hash_observed_file(obs, dir, name, relative));
    } else if (S_ISLNK(st.st_mode)) {
      auto target = read_link_text(dir, name);
      if (!target) return in_the_way(dir, name, target.error().value());
      if (!is_valid_utf8(*target) || target->size() > kObservationPathBytes) return limits();
      TOLO_TRY_VOID(record_tree_entry(obs, relative, receipt::EntryKind::link,
                                      static_cast<std::uint32_t>(st.st_mode & 07777), *target));
      auto again = read_link_text(dir, name);
      if (!again) return second_look_failed(dir, name, again.error().value());
      if (*again != *target) return limits();
    } else {
      return special_in_the_way(dir, name, st.st_mode);
    }
  }

  // Adding, removing or renaming an entry changes a directory's modification time, so this
  // comparison catches names that came or went after the listing.
  struct stat end {};
  if (::fstat(dir, &end) != 0) return in_the_way(dir, "", errno);
  if (!same_observed_metadata(start, end)) return limits();
  return {};
}

DigestText finish(TreeObservation& obs) { return digest_text(obs.hasher.finish()); }

// The last component of an absolute path (trailing "." components aside),
// which must be a normal name, and the path of its parent.
struct SplitPrefix {
  std::string parent;
  std::string name;
};
// "/opt/tool" splits into "/opt" and "tool". A relative path, "/" and a path ending in ".." have
// no such split and give none.
std::optional<SplitPrefix> split_prefix(std::string_view prefix) {
  if (prefix.empty() || prefix.front() != '/') return std::nullopt;
  std::vector<std::string_view> components = path_components(prefix);
  if (components.size() < 2) return std::nullopt;
  const std::string_view last = components.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  components.pop_back();
  return SplitPrefix{join_components(components), std::string(last)};
}

}  // namespace

Result<DigestText> digest_stage_tree(int tree) {
  TreeObservation obs;
  feed_frame(obs.hasher, kStageDomain);
  TOLO_TRY_VOID(observe_tree(obs, tree, "", 0, ""));
  return finish(obs);
}

Result<StageObservation> check_stage_digest(int tree) {
  TreeObservation obs;
  obs.inventory.emplace();
  feed_frame(obs.hasher, kStageDomain);
  TOLO_TRY_VOID(observe_tree(obs, tree, "", 0, ""));
  StageObservation seen{finish(obs), std::move(*obs.inventory)};
  // The inventory must give the walk's digest again, or it could not later stand for this tree.
  // This also brings in the stricter rules for receipts: a name with a backslash passes the walk
  // and is refused here.
  auto again = digest_receipt_entries(seen.entries);
  if (!again || *again != seen.digest) return limits();
  return seen;
}

Result<PrefixObservation> observe_prefix_digest(std::string_view prefix, std::string_view control) {
  const std::optional<SplitPrefix> split = split_prefix(prefix);
  if (!split || !is_valid_utf8(prefix) || prefix.size() > kObservationPathBytes) return limits();
  if (!is_single_entry_name(control)) return limits();

  TreeObservation obs;
  feed_frame(obs.hasher, kPrefixDomain);
  const std::string path(prefix);
  struct stat st {};
  // lstat does not follow a link at the prefix itself, which is then no directory and is refused
  // below. An absent prefix is a valid state with a digest of its own, made of the domain and
  // "absent".
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return call_failed_at(path, errno);
    feed_frame(obs.hasher, "absent");
    return PrefixObservation{finish(obs), false, true};
  }
  if (!S_ISDIR(st.st_mode)) return limits();

  feed_frame(obs.hasher, "present");
  // Both opens of the prefix's name go through this one parent descriptor, so a change higher up
  // in the path cannot lead them to different places. The name was there a moment ago, hence
  // ENOENT counts as a change.
  UniqueFd parent(::open(split->parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return errno == ENOENT ? limits() : call_failed_at(split->parent, errno);
  UniqueFd root(::openat(parent.get(), split->name.c_str(), kTreeDirectoryOpen));
  if (!root) return errno == ENOENT ? limits() : call_failed_at(path, errno);
  TOLO_TRY_VOID(check_software_control_dir(root.get()));
  TOLO_TRY_VOID(observe_tree(obs, root.get(), "", 0, control));
  UniqueFd again(::openat(parent.get(), split->name.c_str(), kTreeDirectoryOpen));
  if (!again) return errno == ENOENT ? limits() : call_failed_at(path, errno);
  struct stat first {};
  struct stat second {};
  if (::fstat(root.get(), &first) != 0 || ::fstat(again.get(), &second) != 0) return call_failed_at(path, errno);
  if (!same_observed_metadata(first, second)) return limits();
  return PrefixObservation{finish(obs), true, obs.listed == 0};
}

Result<PrefixObservation> observe_held_prefix_digest(int prefix, std::string_view control) {
  if (!is_single_entry_name(control)) return limits();
  TreeObservation obs;
  feed_frame(obs.hasher, kPrefixDomain);
  feed_frame(obs.hasher, "present");
  // Opening "." gives a descriptor with its own read position, so listing it leaves the caller's
  // untouched. The prefix is held and not looked up by name, so no second look at its name
  // follows.
  UniqueFd root(::openat(prefix, ".", kTreeDirectoryOpen));
  if (!root) return call_failed_at(descriptor_path(prefix).value_or(""), errno);
  TOLO_TRY_VOID(check_software_control_dir(root.get()));
  TOLO_TRY_VOID(observe_tree(obs, root.get(), "", 0, control));
  return PrefixObservation{finish(obs), true, obs.listed == 0};
}

Result<DigestText> digest_operation_scope(int prefix, std::string_view excluded, std::vector<std::string> paths,
                                          bool skip_bin, const ScopeModes& modes) {
  TreeObservation obs;
  obs.excluded_paths = std::set<std::string>(std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
  obs.with_identities = true;
  obs.skip_bin_entry = skip_bin;
  obs.modes = modes;
  feed_frame(obs.hasher, kOperationScopeDomain);
  TOLO_TRY_VOID(observe_tree(obs, prefix, "", 0, excluded));
  return finish(obs);
}

// Entries are hashed in the order given and not sorted, so they must come in the walk's order to
// give the walk's digest. A list that is empty, too long or malformed is refused.
Result<DigestText> digest_receipt_entries(std::span<const receipt::Entry> entries) {
  if (entries.empty() || entries.size() > kRecordedEntryLimit) return limits();
  Sha256 hasher;
  feed_frame(hasher, kStageDomain);
  std::set<std::string_view> paths;
  std::set<std::string_view> directories;
  bool first = true;
  for (const receipt::Entry& entry : entries) {
    if (entry.path.size() > kObservationPathBytes || entry.mode > 07777) return limits();
    if (!paths.insert(entry.path).second) return limits();
    if (first) {
      if (!entry.path.empty() || entry.kind != receipt::EntryKind::directory || !entry.payload.empty())
        return limits();
      first = false;
    } else {
      const std::string_view path = entry.path;
      if (path.empty() || path.find('\\') != std::string_view::npos) return limits();
      std::size_t names = 0;
      std::size_t last_slash = std::string_view::npos;
      // For "a/b/c" the names end at 1, 3 and 5, which leaves last_slash at 3 and the parent
      // "a/b". A leading, doubled or trailing slash yields an empty name and is refused.
      for (std::size_t start = 0;;) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return limits();
        if (++names > kRecordedPathNames) return limits();
        if (end == path.size()) break;
        last_slash = end;
        start = end + 1;
      }
      const std::string_view parent = last_slash == std::string_view::npos ? "" : path.substr(0, last_slash);
      // A parent must already have appeared as a directory, so a child listed before it or placed
      // under a file is refused. For a top-level name the parent is "", entered by the first
      // entry.
      if (!directories.contains(parent)) return limits();
    }

    std::string raw;
    switch (entry.kind) {
      case receipt::EntryKind::directory:
        if (!entry.payload.empty()) return limits();
        directories.insert(entry.path);
        break;
      case receipt::EntryKind::file: {
        if (entry.payload.size() != 64) return limits();
        // Two digits make one byte, "1f" giving 1 * 16 + 15 = 31. Upper-case digits are refused,
        // so a digest has one spelling.
        for (std::size_t k = 0; k < 64; k += 2) {
          auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
          };
          const int high = nibble(entry.payload[k]);
          const int low = nibble(entry.payload[k + 1]);
          if (high < 0 || low < 0) return limits();
          raw.push_back(static_cast<char>(high * 16 + low));
        }
        break;
      }
      case receipt::EntryKind::link:
        if (entry.payload.size() > kObservationPathBytes) return limits();
        raw = entry.payload;
        break;
    }
    feed_tree_entry(hasher, entry.path, entry.kind, entry.mode, raw);
  }
  return digest_text(hasher.finish());
}

}  // namespace tolo
