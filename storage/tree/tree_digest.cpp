#include "storage/tree/tree_digest.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/unicode.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/tree/file_digest.hpp"
#include "storage/tree/tree_entry.hpp"

namespace tolo {

namespace {

constexpr int kAttempts = 8;

// Other processes touching the tree cause transient failures: yield after
// the first, then sleep a millisecond after each of the next six.
void pause_after_failure(int failures) {
  if (failures == 1) {
    ::sched_yield();
    return;
  }
  const timespec one_ms{0, 1'000'000};
  ::clock_nanosleep(CLOCK_MONOTONIC, 0, &one_ms, nullptr);
}

// The entry `name` beneath `at_fd` (a relative path whose intermediate
// components resolve as usual) and how messages name it.
struct EntryRef {
  int at_fd;
  const std::string& name;
  const std::string& path;
};

// The entry's own status, none when it does not exist.
Result<std::optional<struct stat>> stat_entry_with_retry(const EntryRef& entry) {
  for (int attempt = 1;; ++attempt) {
    struct stat st {};
    if (::fstatat(entry.at_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional(st);
    const int err = errno;
    if (err == ENOENT) return std::optional<struct stat>();
    if (attempt == kAttempts) return fail_errno(ErrorCode::state_unavailable, err, "cannot stat {}", entry.path);
    pause_after_failure(attempt);
  }
}

std::string relative_child(const std::string& parent_rel, std::string_view name) {
  std::string rel = parent_rel;
  if (!rel.empty()) rel += '/';
  rel += lossy_utf8(name);
  return rel;
}

// Hashes the walk's files on a few threads while the walk goes on; the
// walk itself, and the order of its entries, stay on the calling thread.
// Each file's outcome lands in its own slot, so that the first failure in
// walk order is the one reported, as if the files had been read one by one.
// At most kMaxPending files wait at a time, which bounds the memory and the
// directory descriptors held, whatever the tree's size.
class FileHasher {
 public:
  static constexpr std::size_t kMaxPending = 256;

  struct Outcome {
    enum class Kind { pending, digest, vanished, failed } kind = Kind::pending;
    DigestText digest;
    bool executable = false;  // as the file was when opened
    std::optional<ProviderError> error;
  };

  FileHasher() {
    cpu_set_t cpus;
    std::size_t usable = 1;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) usable = static_cast<std::size_t>(CPU_COUNT(&cpus));
    threads_wanted_ = std::clamp<std::size_t>(usable, 1, 4);
  }

  ~FileHasher() { finish(); }

  // Queues the file `name` in the directory `dir` (kept open meanwhile); its
  // outcome goes to slot `slot` of outcomes().
  void add(std::shared_ptr<UniqueFd> dir, std::string name, std::string path, std::size_t slot) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kMaxPending; });
    if (outcomes_.size() <= slot) outcomes_.resize(slot + 1);
    queue_.push_back(Job{std::move(dir), std::move(name), std::move(path), slot});
    if (threads_.size() < threads_wanted_ && queue_.size() > idle_) threads_.emplace_back([this] { work(); });
    ready_.notify_one();
  }

  // Waits for every queued file; the outcomes stay.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  std::vector<Outcome>& outcomes() { return outcomes_; }

 private:
  struct Job {
    std::shared_ptr<UniqueFd> dir;
    std::string name;
    std::string path;
    std::size_t slot;
  };

  void work() {
    std::vector<char> buffer(65536);  // this thread's, reused for every file
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
      --idle_;
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      lock.unlock();
      Outcome outcome = hash(job, buffer);
      job.dir.reset();
      lock.lock();
      outcomes_[job.slot] = std::move(outcome);
    }
  }

  // One file as the walk would have read it: a file deleted meanwhile is
  // left out, a transient failure is retried.
  static Outcome hash(const Job& job, std::vector<char>& buffer) {
    for (int attempt = 1;; ++attempt) {
      mode_t mode = 0;
      auto digest = detail::digest_content_at(job.dir->get(), job.name, false, job.path, buffer, &mode);
      if (digest) return Outcome{Outcome::Kind::digest, std::move(*digest), (mode & 0111) != 0, std::nullopt};
      if (digest.error().err == ENOENT) return Outcome{Outcome::Kind::vanished, {}, false, std::nullopt};
      struct stat again {};
      if (::fstatat(job.dir->get(), job.name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0)
        return Outcome{Outcome::Kind::vanished, {}, false, std::nullopt};
      if (attempt == kAttempts) return Outcome{Outcome::Kind::failed, {}, false, std::move(digest.error().error)};
      pause_after_failure(attempt);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;  // a job was queued, or the hasher is closing
  std::condition_variable room_;   // a job was taken
  std::deque<Job> queue_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
  std::size_t threads_wanted_ = 1;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

class TreeWalker {
 public:
  TreeWalker(const std::vector<std::string>& root_names, std::vector<TreeEntry>& entries)
      : root_names_(root_names), entries_(entries) {}

  // Waits for the files being hashed and puts their digests in the entries.
  // The first file that failed, in walk order, ends the digest; it came
  // before `walk_result`'s failure, if any, so it is the one reported.
  Result<void> complete(Result<void> walk_result) {
    hasher_.finish();
    std::vector<FileHasher::Outcome>& outcomes = hasher_.outcomes();
    for (std::size_t i = 0; i < file_slots_.size(); ++i)
      if (outcomes[i].kind == FileHasher::Outcome::Kind::failed) return fail(std::move(*outcomes[i].error));
    TOLO_TRY_VOID(std::move(walk_result));
    std::vector<bool> vanished(entries_.size(), false);
    for (std::size_t i = 0; i < file_slots_.size(); ++i) {
      if (outcomes[i].kind == FileHasher::Outcome::Kind::digest) {
        TreeEntry& entry = entries_[file_slots_[i]];
        entry.kind = outcomes[i].executable ? kEntryExecutable : kEntryFile;
        entry.value = std::move(outcomes[i].digest);
      } else {
        vanished[file_slots_[i]] = true;
      }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (vanished[i]) continue;
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    }
    entries_.resize(kept);
    return {};
  }

  // Appends the entry's TreeEntry; false when it vanished while captured.
  Result<bool> capture(const EntryRef& entry, const std::string& rel, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      entries_.push_back({rel, std::string(kEntryDirectory), ""});
      return true;
    }
    if (S_ISLNK(st.st_mode)) return capture_link(entry, rel);
    if (!S_ISREG(st.st_mode))
      return fail(ErrorCode::state_unavailable, "{} is not a regular file and is not read", entry.path);
    return capture_file(entry, rel);
  }

  // Walks the directory open at `dir_fd` (named `dir_path`, relative `rel`).
  Result<void> walk(int dir_fd, const std::string& dir_path, const std::string& rel, bool at_root) {
    // A descriptor number is reused once closed: the directory shared with
    // the hashing jobs is taken anew for each directory walked.
    current_dir_.reset();
    Result<void> walked = walk_entries(dir_fd, dir_path, rel, at_root);
    current_dir_.reset();
    return walked;
  }

 private:
  Result<void> walk_entries(int dir_fd, const std::string& dir_path, const std::string& rel, bool at_root) {
    auto listing = DirectoryListing::open(dir_fd);
    if (!listing) return fail_errno(ErrorCode::state_unavailable, listing.error().value(), "cannot list {}", dir_path);
    while (true) {
      auto next = listing->next_entry();
      if (!next)
        return fail_errno(ErrorCode::state_unavailable, next.error().value(), "cannot read an entry of {}", dir_path);
      if (!*next) return {};
      const std::string& name = (*next)->name;
      if (is_staging_name(name)) continue;
      const std::string child_rel = relative_child(rel, name);
      if (at_root && std::find(root_names_.begin(), root_names_.end(), child_rel) != root_names_.end()) continue;
      const std::string child_path = join_path(dir_path, name);
      const EntryRef child{dir_fd, name, child_path};
      if (TOLO_TRY(capture_as_listed(child, child_rel, (*next)->type))) continue;
      std::optional<struct stat> st = TOLO_TRY(stat_entry_with_retry(child));
      if (!st) continue;
      const bool recorded = TOLO_TRY(capture(child, child_rel, *st));
      if (recorded && S_ISDIR(st->st_mode)) TOLO_TRY_VOID(descend(child, child_rel));
    }
  }

 public:
  // Walks a directory entry that was just captured.
  Result<void> descend(const EntryRef& entry, const std::string& rel) {
    UniqueFd fd(::openat(entry.at_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_errno(ErrorCode::state_unavailable, errno, "cannot list {}", entry.path);
    return walk(fd.get(), entry.path, rel, false);
  }

 private:
  Result<bool> capture_link(const EntryRef& entry, const std::string& rel) {
    for (int attempt = 1;; ++attempt) {
      std::string target(4096, '\0');
      const ssize_t got = ::readlinkat(entry.at_fd, entry.name.c_str(), target.data(), target.size());
      if (got >= 0 && static_cast<std::size_t>(got) < target.size()) {
        target.resize(static_cast<std::size_t>(got));
        entries_.push_back({rel, std::string(kEntryLink), lossy_utf8(target)});
        return true;
      }
      const int err = got < 0 ? errno : ENAMETOOLONG;
      if (err == ENOENT) return false;
      if (attempt == kAttempts)
        return fail_errno(ErrorCode::state_unavailable, err, "cannot read link {}", entry.path);
      pause_after_failure(attempt);
    }
  }

  // An entry captured by the type its listing gave, without a stat of its
  // own: a file is queued (its kind comes from the descriptor it is read
  // through), a directory is opened without following a link and walked, a
  // link is read. False when the type says nothing (or something to refuse)
  // or the entry is no longer what it was listed as: the caller then
  // examines it as ever, with its retries and messages.
  Result<bool> capture_as_listed(const EntryRef& entry, const std::string& rel, unsigned char type) {
    if (type == DT_REG) return capture_file(entry, rel);
    if (type == DT_DIR) {
      UniqueFd fd(::openat(entry.at_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return false;
      entries_.push_back({rel, std::string(kEntryDirectory), ""});
      TOLO_TRY_VOID(walk(fd.get(), entry.path, rel, false));
      return true;
    }
    if (type == DT_LNK) {
      std::string target(4096, '\0');
      const ssize_t got = ::readlinkat(entry.at_fd, entry.name.c_str(), target.data(), target.size());
      if (got < 0 || static_cast<std::size_t>(got) >= target.size()) return false;
      target.resize(static_cast<std::size_t>(got));
      entries_.push_back({rel, std::string(kEntryLink), lossy_utf8(target)});
      return true;
    }
    return false;
  }

  // Queues the file for hashing; its entry waits for the digest and for its
  // kind, which the mode of the file as opened gives.
  Result<bool> capture_file(const EntryRef& entry, const std::string& rel) {
    if (!current_dir_ || current_dir_fd_ != entry.at_fd) {
      UniqueFd held(::fcntl(entry.at_fd, F_DUPFD_CLOEXEC, 3));
      if (!held) return fail_errno(ErrorCode::state_unavailable, errno, "cannot open {}", entry.path);
      current_dir_ = std::make_shared<UniqueFd>(std::move(held));
      current_dir_fd_ = entry.at_fd;
    }
    entries_.push_back({rel, std::string(kEntryFile), ""});
    hasher_.add(current_dir_, entry.name, entry.path, file_slots_.size());
    file_slots_.push_back(entries_.size() - 1);
    return true;
  }

  const std::vector<std::string>& root_names_;
  std::vector<TreeEntry>& entries_;
  FileHasher hasher_;
  std::vector<std::size_t> file_slots_;  // the entry of each queued file, in walk order
  // The directory the last queued file was in, shared with its jobs.
  std::shared_ptr<UniqueFd> current_dir_;
  int current_dir_fd_ = -1;
};

Result<UniqueFd> open_digest_root(std::string_view root) {
  const std::string owned(root);
  struct stat st {};
  if (::stat(owned.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(ErrorCode::invalid_target, "{} is not a directory", root);
  UniqueFd fd(::open(owned.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno(ErrorCode::state_unavailable, errno, "cannot list {}", root);
  return fd;
}

// Root names dropped, sorted by bytes, duplicates and nested paths removed.
std::vector<std::string> prepare_selection(const std::vector<std::string>& selected,
                                           const std::vector<std::string>& root_names) {
  std::set<std::string> kept;
  for (const std::string& path : selected)
    if (std::find(root_names.begin(), root_names.end(), path) == root_names.end()) kept.insert(path);
  std::vector<std::string> out;
  for (const std::string& path : kept) {
    bool nested = false;
    for (std::size_t slash = path.find('/'); slash != std::string::npos && !nested; slash = path.find('/', slash + 1))
      nested = slash > 0 && kept.contains(path.substr(0, slash));
    if (!nested) out.push_back(path);
  }
  return out;
}

}  // namespace

Result<DigestText> digest_tree_selection(std::string_view root, const std::vector<std::string>& selected,
                                         const std::vector<std::string>& root_names) {
  UniqueFd root_fd = TOLO_TRY(open_digest_root(root));
  std::vector<TreeEntry> entries;
  TreeWalker walker(root_names, entries);
  Result<void> walked = [&]() -> Result<void> {
  for (const std::string& path : prepare_selection(selected, root_names)) {
    // Each "/"-separated piece is appended to the root in turn; only the
    // last one is examined without following a link.
    std::string lookup;
    std::string absolute(root);
    for (std::string_view piece : path_components(path)) {
      if (piece == "/") continue;
      lookup = join_path(lookup, piece);
      absolute = join_path(absolute, piece);
    }
    if (lookup.empty()) lookup = ".";
    std::optional<std::vector<std::string_view>> below = strip_path_prefix(absolute, root);
    if (!below) return fail(ErrorCode::state_unavailable, "{} is not inside {}", absolute, root);
    std::string rel;
    for (std::string_view component : *below) rel = relative_child(rel, component);

    const EntryRef entry{root_fd.get(), lookup, absolute};
    std::optional<struct stat> st = TOLO_TRY(stat_entry_with_retry(entry));
    if (!st) continue;
    const bool recorded = TOLO_TRY(walker.capture(entry, rel, *st));
    if (!recorded || !S_ISDIR(st->st_mode)) continue;
    UniqueFd fd(::openat(root_fd.get(), lookup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_errno(ErrorCode::state_unavailable, errno, "cannot list {}", absolute);
    TOLO_TRY_VOID(walker.walk(fd.get(), absolute, rel, rel.empty()));
  }
  return {};
  }();
  TOLO_TRY_VOID(walker.complete(std::move(walked)));
  sort_tree_entries(entries);
  return digest_tree_entries(entries);
}

Result<DigestText> digest_directory_tree(const ResolvedTarget& target, const std::vector<std::string>& selected,
                                         const std::vector<std::string>& extra_root_names) {
  std::vector<std::string> root_names{target.control_directory_name};
  root_names.insert(root_names.end(), extra_root_names.begin(), extra_root_names.end());
  return digest_tree_selection(target.canonical_path, selected, root_names);
}

Result<DigestText> digest_plain_tree(std::string_view directory) {
  UniqueFd fd = TOLO_TRY(open_digest_root(directory));
  std::vector<TreeEntry> entries;
  const std::vector<std::string> no_names;
  TreeWalker walker(no_names, entries);
  TOLO_TRY_VOID(walker.complete(walker.walk(fd.get(), std::string(directory), "", false)));
  sort_tree_entries(entries);
  return digest_tree_entries(entries);
}

}  // namespace tolo
