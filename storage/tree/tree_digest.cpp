#include "storage/tree/tree_digest.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/processors.hpp"
#include "platform/unicode.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/path_parents.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"
#include "platform/sha256.hpp"
#include "storage/tree/file_digest.hpp"
#include "storage/tree/tree_entry.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

namespace {

constexpr int kAttempts = 8;

// The threads besides the caller's that work shared out may use: the caller
// has work of its own.
std::size_t worker_count() {
  const std::size_t usable = usable_processors();
  return std::clamp<std::size_t>(usable > 1 ? usable - 1 : 1, 1, 7);
}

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
// components resolve as usual) and how messages name it: `full` when given,
// else `dir_path` joined with `name`, made only when a message or a walk
// below needs it.
struct EntryRef {
  int at_fd;
  const std::string& name;
  const std::string& dir_path;
  const std::string* full = nullptr;

  std::string path() const { return full ? *full : join_path(dir_path, name); }
};

// The entry's own status, none when it does not exist.
Result<std::optional<struct stat>> stat_entry_with_retry(const EntryRef& entry) {
  for (int attempt = 1;; ++attempt) {
    struct stat st {};
    if (::fstatat(entry.at_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional(st);
    const int err = errno;
    if (err == ENOENT) return std::optional<struct stat>();
    if (attempt == kAttempts) return fail_errno(ErrorCode::state_unavailable, err, "cannot stat {}", entry.path());
    pause_after_failure(attempt);
  }
}

// Hashes the walk's files on a few threads while the walk goes on; the
// walk itself, and the order of its entries, stay on the calling thread.
// Files are handed over in batches of one directory's, so that the walk
// pays for handing over once per batch rather than once per file. Each
// file's outcome lands in its own place, so that the first failure in walk
// order is the one reported, as if the files had been read one by one. At
// most kMaxPending batches wait at a time, which bounds the memory and the
// directory descriptors held, whatever the tree's size.
class FileHasher {
 public:
  static constexpr std::size_t kMaxPending = 64;
  static constexpr std::size_t kBatchFiles = 32;

  struct Outcome {
    enum class Kind : unsigned char { pending, digest, vanished, failed } kind = Kind::pending;
    bool executable = false;  // as the file was when opened
    Sha256Digest digest{};
    std::uint64_t size = 0;
    std::unique_ptr<ProviderError> error;
  };

  // A directory held open while its files wait, and how messages name it.
  struct Directory {
    UniqueFd fd;
    std::string path;
  };

  FileHasher() : threads_wanted_(worker_count()) {}

  ~FileHasher() { finish(); }

  // Queues the file `name` of `dir` (its message path `full` when the name
  // is not one component); it takes the next place in walk order.
  void add(const std::shared_ptr<Directory>& dir, std::string name, const std::string* full) {
    if (filling_ && filling_->dir != dir) submit();
    if (!filling_) {
      filling_ = std::make_shared<Batch>();
      filling_->dir = dir;
      filling_->files.reserve(kBatchFiles);
    }
    filling_->files.push_back(File{std::move(name), full ? *full : std::string()});
    if (filling_->files.size() >= kBatchFiles) submit();
  }

  // Hands the batch being filled over to the threads. The first batch
  // waits until a second one comes: a digest of a few files in one
  // directory is hashed on the calling thread, no thread started for it.
  void submit() {
    if (!filling_) return;
    filling_->outcomes.resize(filling_->files.size());
    batches_.push_back(filling_);
    if (batches_.size() == 1) {
      first_ = std::move(filling_);
      filling_.reset();
      return;
    }
    if (first_) queue(std::move(first_));
    queue(std::move(filling_));
    filling_.reset();
  }

  // Waits for every queued file; the outcomes stay.
  void finish() {
    submit();
    if (first_) {
      std::vector<char> buffer(65536);
      hash_batch(*first_, buffer);
      first_.reset();
    }
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  // Calls `each(outcome)` for every file queued, in walk order; stops at
  // the first call that returns false.
  template <typename Each>
  void for_each_outcome(Each&& each) {
    for (const auto& batch : batches_)
      for (Outcome& outcome : batch->outcomes)
        if (!each(outcome)) return;
  }

 private:
  struct File {
    std::string name;
    std::string full;  // how messages name it, when not the directory's path joined with the name
  };
  struct Batch {
    std::shared_ptr<Directory> dir;
    std::vector<File> files;
    std::vector<Outcome> outcomes;  // written by the one thread that hashes the batch
  };

  void queue(std::shared_ptr<Batch> batch) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kMaxPending; });
    if (threads_.size() < threads_wanted_ && queue_.size() >= idle_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
      }
    }
    if (threads_.empty()) {
      // No thread to hand it to: hashed here and now.
      lock.unlock();
      std::vector<char> buffer(65536);
      hash_batch(*batch, buffer);
      return;
    }
    queue_.push_back(std::move(batch));
    lock.unlock();
    ready_.notify_one();
  }

  void work() {
    std::vector<char> buffer(65536);  // this thread's, reused for every file
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
      --idle_;
      if (queue_.empty()) return;
      std::shared_ptr<Batch> batch = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      room_.notify_one();
      hash_batch(*batch, buffer);
      lock.lock();
    }
  }

  static void hash_batch(Batch& batch, std::vector<char>& buffer) {
    for (std::size_t i = 0; i < batch.files.size(); ++i) batch.outcomes[i] = hash(*batch.dir, batch.files[i], buffer);
    batch.dir.reset();
    // Given back at once, for the batches still to come to reuse.
    std::vector<File>().swap(batch.files);
  }

  // One file as the walk would have read it: a file deleted meanwhile is
  // left out, a transient failure is retried.
  static Outcome hash(const Directory& dir, const File& file, std::vector<char>& buffer) {
    const std::string path = file.full.empty() ? join_path(dir.path, file.name) : file.full;
    for (int attempt = 1;; ++attempt) {
      mode_t mode = 0;
      std::uint64_t size = 0;
      auto digest = detail::digest_content_raw_at(dir.fd.get(), file.name, false, path, buffer, &mode, &size);
      if (digest) return Outcome{Outcome::Kind::digest, (mode & 0111) != 0, *digest, size, nullptr};
      if (digest.error().err == ENOENT) return Outcome{Outcome::Kind::vanished, false, {}, 0, nullptr};
      struct stat again {};
      if (::fstatat(dir.fd.get(), file.name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0)
        return Outcome{Outcome::Kind::vanished, false, {}, 0, nullptr};
      if (attempt == kAttempts)
        return Outcome{Outcome::Kind::failed, false, {}, 0,
                       std::make_unique<ProviderError>(std::move(digest.error().error))};
      pause_after_failure(attempt);
    }
  }

  std::shared_ptr<Batch> filling_;                // the walk's batch, not yet handed over
  std::shared_ptr<Batch> first_;                  // the first batch, while it is the only one
  std::vector<std::shared_ptr<Batch>> batches_;  // every batch handed over, in walk order

  std::mutex mutex_;
  std::condition_variable ready_;  // a batch was queued, or the hasher is closing
  std::condition_variable room_;   // a batch was taken
  std::deque<std::shared_ptr<Batch>> queue_;
  std::vector<std::thread> threads_;
  std::size_t threads_wanted_ = 1;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

// The entries of one digest, kept compact: a tree of ten thousand files
// would otherwise cost three strings and their allocations each, and the
// memory a walk first touches is a large part of what it costs. Paths live
// in one arena; a file's digest stays raw until the entries are framed.
class WalkEntries {
 public:
  enum class Kind : unsigned char { directory, link, file, executable, vanished };

  // Appends an entry whose path is `parent` (an arena path, or none) joined
  // with `name`, each invalid UTF-8 sequence of the name replaced by U+FFFD.
  std::size_t add(Kind kind, std::optional<std::size_t> parent, std::string_view name) {
    const std::size_t offset = arena_.size();
    if (parent) {
      const Entry& p = entries_[*parent];
      if (p.length != 0) {
        // Grown first, so that the parent's path is copied from where it stays.
        const std::size_t need = offset + p.length + 1 + name.size();
        if (arena_.capacity() < need) arena_.reserve(std::max(need, 2 * arena_.capacity()));
        arena_.append(arena_.data() + p.offset, p.length);
        arena_ += '/';
      }
    }
    if (is_valid_utf8(name)) {
      arena_.append(name);
    } else {
      arena_.append(lossy_utf8(name));
    }
    return push(kind, offset);
  }

  // Appends an entry whose path is `rel` as given.
  std::size_t add(Kind kind, std::string_view rel) {
    const std::size_t offset = arena_.size();
    arena_.append(rel);
    return push(kind, offset);
  }

  // Every file entry's path, kind and digest.
  void collect_files(DigestedFiles& out) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& entry = entries_[i];
      if (entry.kind != Kind::file && entry.kind != Kind::executable) continue;
      out.insert_or_assign(std::string(path(i)),
                           DigestedFile{entry.kind == Kind::executable, digest_text(digests_[entry.extra]),
                                        sizes_[entry.extra]});
    }
  }

  std::string_view path(std::size_t i) const { return std::string_view(arena_).substr(entries_[i].offset, entries_[i].length); }
  void set_link(std::size_t i, std::string text) {
    entries_[i].extra = static_cast<std::uint32_t>(links_.size());
    links_.push_back(std::move(text));
  }
  void set_file(std::size_t i, bool executable, const Sha256Digest& digest, std::uint64_t size) {
    entries_[i].kind = executable ? Kind::executable : Kind::file;
    entries_[i].extra = static_cast<std::uint32_t>(digests_.size());
    digests_.push_back(digest);
    sizes_.push_back(size);
  }
  void set_vanished(std::size_t i) { entries_[i].kind = Kind::vanished; }

  // Sorts by the bytes of the paths and frames them: SHA-256 over path NUL
  // kind NUL value NUL for each entry, as digest_tree_entries does.
  DigestText digest() {
    std::vector<std::uint32_t> order;
    order.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].kind != Kind::vanished) order.push_back(static_cast<std::uint32_t>(i));
    // std::string_view compares bytes as unsigned, which is the order wanted.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return path(a) < path(b); });
    static constexpr char kZero = '\0';
    Sha256 sha;
    for (const std::uint32_t i : order) {
      const Entry& entry = entries_[i];
      sha.update(path(i));
      sha.update(&kZero, 1);
      switch (entry.kind) {
        case Kind::directory:
          sha.update(kEntryDirectory);
          sha.update(&kZero, 1);
          break;
        case Kind::link:
          sha.update(kEntryLink);
          sha.update(&kZero, 1);
          sha.update(links_[entry.extra]);
          break;
        case Kind::file:
        case Kind::executable:
          sha.update(entry.kind == Kind::executable ? kEntryExecutable : kEntryFile);
          sha.update(&kZero, 1);
          sha.update(digest_chars(digests_[entry.extra]));
          break;
        case Kind::vanished: break;
      }
      sha.update(&kZero, 1);
    }
    return digest_text(sha.finish());
  }

 private:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t extra = 0;  // a link's text or a file's digest, by index
    Kind kind;
  };

  // The DigestText of `digest`, in a buffer of the entries' own.
  std::string_view digest_chars(const Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    static constexpr std::string_view kPrefix = "sha256:";
    std::copy(kPrefix.begin(), kPrefix.end(), text_.begin());
    for (std::size_t i = 0; i < digest.size(); ++i) {
      text_[kPrefix.size() + 2 * i] = kHex[digest[i] >> 4];
      text_[kPrefix.size() + 2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return std::string_view(text_.data(), text_.size());
  }

  std::size_t push(Kind kind, std::size_t offset) {
    entries_.push_back(Entry{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(arena_.size() - offset), 0,
                             kind});
    return entries_.size() - 1;
  }

  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<std::string> links_;
  std::vector<Sha256Digest> digests_;
  std::vector<std::uint64_t> sizes_;  // beside digests_
  std::array<char, 7 + 64> text_{};
};

class TreeWalker {
 public:
  explicit TreeWalker(const std::vector<std::string>& root_names, WalkedLinks* links = nullptr)
      : root_names_(root_names), links_(links) {}

  // Waits for the files being hashed and puts their digests in the entries.
  // The first file that failed, in walk order, ends the digest; it came
  // before `walk_result`'s failure, if any, so it is the one reported.
  Result<void> complete(Result<void> walk_result) {
    hasher_.finish();
    std::unique_ptr<ProviderError> failed;
    hasher_.for_each_outcome([&](FileHasher::Outcome& outcome) {
      if (outcome.kind != FileHasher::Outcome::Kind::failed) return true;
      failed = std::move(outcome.error);
      return false;
    });
    if (failed) return fail(std::move(*failed));
    TOLO_TRY_VOID(std::move(walk_result));
    std::size_t i = 0;
    hasher_.for_each_outcome([&](FileHasher::Outcome& outcome) {
      const std::size_t slot = file_slots_[i++];
      if (outcome.kind == FileHasher::Outcome::Kind::digest) {
        entries_.set_file(slot, outcome.executable, outcome.digest, outcome.size);
      } else {
        entries_.set_vanished(slot);
      }
      return true;
    });
    return {};
  }

  DigestText digest() { return entries_.digest(); }
  void collect_files(DigestedFiles& out) const { entries_.collect_files(out); }

  // The directories the caller's entries are in were closed: a number they
  // had may name another one from now on.
  void forget_directories() { current_dir_.reset(); }

  // Records the entry, at `rel` as given; false when it vanished while
  // captured.
  Result<bool> capture(const EntryRef& entry, std::string_view rel, const struct stat& st,
                       std::optional<std::size_t>* recorded = nullptr) {
    if (S_ISDIR(st.st_mode)) {
      const std::size_t at = entries_.add(WalkEntries::Kind::directory, rel);
      if (recorded) *recorded = at;
      return true;
    }
    if (S_ISLNK(st.st_mode)) {
      std::optional<std::string> target = TOLO_TRY(read_link(entry));
      if (!target) return false;
      const std::size_t at = entries_.add(WalkEntries::Kind::link, rel);
      entries_.set_link(at, std::move(*target));
      note_link(at);
      return true;
    }
    if (!S_ISREG(st.st_mode))
      return fail(ErrorCode::state_unavailable, "{} is not a regular file and is not read", entry.path());
    TOLO_TRY_VOID(queue_file(entry, entries_.add(WalkEntries::Kind::file, rel)));
    return true;
  }

  // Walks the directory open at `dir_fd` (named `dir_path`), whose own
  // entry is `self` (none for the root of a plain digest).
  Result<void> walk(int dir_fd, const std::string& dir_path, std::optional<std::size_t> self, bool at_root) {
    // A descriptor number is reused once closed: the directory shared with
    // the hashing jobs is taken anew for each directory walked.
    current_dir_.reset();
    Result<void> walked = walk_entries(dir_fd, dir_path, self, at_root);
    current_dir_.reset();
    return walked;
  }

 private:
  Result<void> walk_entries(int dir_fd, const std::string& dir_path, std::optional<std::size_t> self, bool at_root) {
    auto listing = DirectoryListing::open(dir_fd);
    if (!listing) return fail_call(ErrorCode::state_unavailable, listing.error().value(), "cannot list {}", dir_path);
    while (true) {
      auto next = listing->next_entry();
      if (!next)
        return fail_call(ErrorCode::state_unavailable, next.error().value(), "cannot read an entry of {}", dir_path);
      if (!*next) return {};
      const std::string& name = (*next)->name;
      if (is_staging_name(name)) {
        if (links_) {
          const std::string_view above = self ? entries_.path(*self) : std::string_view();
          links_->passed_over.push_back(WalkedLinks::PassedOver{
              join_path(dir_path, name), above.empty() ? lossy_utf8(name) : fmt::format("{}/{}", above, lossy_utf8(name))});
        }
        continue;
      }
      if (at_root && std::find(root_names_.begin(), root_names_.end(), lossy_utf8(name)) != root_names_.end()) continue;
      const EntryRef child{dir_fd, name, dir_path};
      if (TOLO_TRY(capture_as_listed(child, self, (*next)->type))) continue;
      std::optional<struct stat> st = TOLO_TRY(stat_entry_with_retry(child));
      if (!st) continue;
      TOLO_TRY_VOID(capture_examined(child, self, *st));
    }
  }

  // An entry whose status was taken: recorded, and walked when a directory.
  Result<void> capture_examined(const EntryRef& entry, std::optional<std::size_t> parent, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      const std::size_t at = entries_.add(WalkEntries::Kind::directory, parent, entry.name);
      UniqueFd fd(::openat(entry.at_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const std::string path = entry.path();
      if (!fd) return fail_call(ErrorCode::state_unavailable, errno, "cannot list {}", path);
      return walk(fd.get(), path, at, false);
    }
    if (S_ISLNK(st.st_mode)) {
      std::optional<std::string> target = TOLO_TRY(read_link(entry));
      if (target) {
        const std::size_t at = entries_.add(WalkEntries::Kind::link, parent, entry.name);
        entries_.set_link(at, std::move(*target));
        note_link(at);
      }
      return {};
    }
    if (!S_ISREG(st.st_mode))
      return fail(ErrorCode::state_unavailable, "{} is not a regular file and is not read", entry.path());
    return queue_file(entry, entries_.add(WalkEntries::Kind::file, parent, entry.name));
  }

  // The link's text, converted like a path; none when the link vanished.
  static Result<std::optional<std::string>> read_link(const EntryRef& entry) {
    for (int attempt = 1;; ++attempt) {
      std::string target(4096, '\0');
      const ssize_t got = ::readlinkat(entry.at_fd, entry.name.c_str(), target.data(), target.size());
      if (got >= 0 && static_cast<std::size_t>(got) < target.size()) {
        target.resize(static_cast<std::size_t>(got));
        return std::optional<std::string>(lossy_utf8(target));
      }
      const int err = got < 0 ? errno : ENAMETOOLONG;
      if (err == ENOENT) return std::optional<std::string>();
      if (attempt == kAttempts)
        return fail_errno(ErrorCode::state_unavailable, err, "cannot read link {}", entry.path());
      pause_after_failure(attempt);
    }
  }

  // An entry captured by the type its listing gave, without a stat of its
  // own: a file is queued (its kind comes from the descriptor it is read
  // through), a directory is opened without following a link and walked, a
  // link is read. False when the type says nothing (or something to refuse)
  // or the entry is no longer what it was listed as: the caller then
  // examines it as ever, with its retries and messages.
  Result<bool> capture_as_listed(const EntryRef& entry, std::optional<std::size_t> parent, unsigned char type) {
    if (type == DT_REG) {
      TOLO_TRY_VOID(queue_file(entry, entries_.add(WalkEntries::Kind::file, parent, entry.name)));
      return true;
    }
    if (type == DT_DIR) {
      UniqueFd fd(::openat(entry.at_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return false;
      const std::size_t at = entries_.add(WalkEntries::Kind::directory, parent, entry.name);
      TOLO_TRY_VOID(walk(fd.get(), entry.path(), at, false));
      return true;
    }
    if (type == DT_LNK) {
      std::string target(4096, '\0');
      const ssize_t got = ::readlinkat(entry.at_fd, entry.name.c_str(), target.data(), target.size());
      if (got < 0 || static_cast<std::size_t>(got) >= target.size()) return false;
      target.resize(static_cast<std::size_t>(got));
      const std::size_t at = entries_.add(WalkEntries::Kind::link, parent, entry.name);
      entries_.set_link(at, lossy_utf8(target));
      note_link(at);
      return true;
    }
    return false;
  }

  // Queues the file of entry `at` for hashing; its entry waits for the
  // digest and for its kind, which the mode of the file as opened gives.
  Result<void> queue_file(const EntryRef& entry, std::size_t at) {
    if (!current_dir_ || current_dir_fd_ != entry.at_fd) {
      UniqueFd held(::fcntl(entry.at_fd, F_DUPFD_CLOEXEC, 3));
      if (!held) return fail_call(ErrorCode::state_unavailable, errno, "cannot open {}", entry.path());
      current_dir_ = std::make_shared<FileHasher::Directory>(FileHasher::Directory{std::move(held), entry.dir_path});
      current_dir_fd_ = entry.at_fd;
    }
    hasher_.add(current_dir_, entry.name, entry.full);
    file_slots_.push_back(at);
    return {};
  }

  // The entry `at`, a link, noted for the caller that asked.
  void note_link(std::size_t at) {
    if (links_) links_->links.emplace_back(entries_.path(at));
  }

  const std::vector<std::string>& root_names_;
  WalkedLinks* links_;
  WalkEntries entries_;
  FileHasher hasher_;
  std::vector<std::size_t> file_slots_;  // the entry of each queued file, in walk order
  // The directory the last queued file was in, shared with its jobs.
  std::shared_ptr<FileHasher::Directory> current_dir_;
  int current_dir_fd_ = -1;
};

Result<UniqueFd> open_digest_root(std::string_view root) {
  const std::string owned(root);
  struct stat st {};
  if (stat_held_path(owned, st, true) != 0 || !S_ISDIR(st.st_mode))
    return fail(ErrorCode::invalid_target, "{} is not a directory", root);
  UniqueFd fd(open_held_path(owned, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_call(ErrorCode::state_unavailable, errno, "cannot list {}", root);
  return fd;
}

// Root names dropped, sorted by bytes, duplicates and nested paths removed.
std::vector<std::string_view> prepare_selection(const std::vector<std::string>& selected,
                                                const std::vector<std::string>& root_names) {
  std::vector<std::string_view> kept;
  kept.reserve(selected.size());
  for (const std::string& path : selected)
    if (std::find(root_names.begin(), root_names.end(), path) == root_names.end()) kept.push_back(path);
  // std::string_view compares bytes as unsigned, which is the order wanted.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<std::string_view> out;
  out.reserve(kept.size());
  for (const std::string_view path : kept) {
    bool nested = false;
    for (std::size_t slash = path.find('/'); slash != std::string::npos && !nested; slash = path.find('/', slash + 1))
      nested = slash > 0 && std::binary_search(kept.begin(), kept.end(), path.substr(0, slash));
    if (!nested) out.push_back(path);
  }
  return out;
}

}  // namespace

Result<DigestText> digest_tree_selection(std::string_view root, const std::vector<std::string>& selected,
                                         const std::vector<std::string>& root_names, DigestedFiles* files,
                                         WalkedLinks* links) {
  UniqueFd root_fd = TOLO_TRY(open_digest_root(root));
  const std::string root_path(root);
  PathParents parents(root_fd.get(), root_path);
  if (links) *links = {};
  TreeWalker walker(root_names, links);
  Result<void> walked = [&]() -> Result<void> {
    for (const std::string_view path : prepare_selection(selected, root_names)) {
      // Each "/"-separated piece is appended to the root in turn; only the
      // last one is examined without following a link. The entry's path is
      // the pieces as they lie under the root ("." says nothing there).
      std::string lookup;
      std::string rel;
      std::string_view last;
      for (std::string_view piece : path_components(path)) {
        if (piece == "/") continue;
        if (!lookup.empty()) lookup += '/';
        lookup += piece;
        last = piece;
        if (piece == ".") continue;
        if (!rel.empty()) rel += '/';
        if (is_valid_utf8(piece)) {
          rel += piece;
        } else {
          rel += lossy_utf8(piece);
        }
      }
      const std::string absolute = lookup.empty() ? root_path : join_path(root, lookup);
      if (lookup.empty()) lookup = ".";

      // A path below the root's own entries is looked up by its last name
      // in its directory, held for the paths after it in the same one.
      std::optional<PathParents::Parent> parent;
      std::string name;
      if (lookup.size() > last.size() && last != "." && last != "..") {
        name = std::string(last);
        bool changed = false;
        parent = parents.open(lookup.substr(0, lookup.size() - last.size() - 1), changed);
        // The descriptor closed may come back with the same number.
        if (changed) walker.forget_directories();
      }
      const EntryRef entry = parent ? EntryRef{parent->fd, name, *parent->path, &absolute}
                                    : EntryRef{root_fd.get(), lookup, root_path, &absolute};
      std::optional<struct stat> st = TOLO_TRY(stat_entry_with_retry(entry));
      if (links && !rel.empty())
        links->selected.push_back(WalkedLinks::Selected{rel, st ? EntryStatus{0, *st} : EntryStatus{ENOENT, {}}});
      if (!st) continue;
      std::optional<std::size_t> self;
      const bool recorded = TOLO_TRY(walker.capture(entry, rel, *st, &self));
      if (!recorded || !S_ISDIR(st->st_mode)) continue;
      UniqueFd fd(::openat(entry.at_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return fail_call(ErrorCode::state_unavailable, errno, "cannot list {}", absolute);
      TOLO_TRY_VOID(walker.walk(fd.get(), absolute, self, rel.empty()));
      // The target's own root is walked with its names left out: a look
      // for links is never spared by it.
      if (links && !rel.empty()) links->walked.push_back(rel);
    }
    return {};
  }();
  TOLO_TRY_VOID(walker.complete(std::move(walked)));
  if (files) walker.collect_files(*files);
  // In the order of the selection's bytes already, but for names made
  // whole from invalid UTF-8.
  if (links)
    std::stable_sort(links->selected.begin(), links->selected.end(),
                     [](const WalkedLinks::Selected& a, const WalkedLinks::Selected& b) { return a.relative < b.relative; });
  return walker.digest();
}

Result<DigestText> digest_directory_tree(const ResolvedTarget& target, const std::vector<std::string>& selected,
                                         const std::vector<std::string>& extra_root_names, DigestedFiles* files,
                                         WalkedLinks* links) {
  std::vector<std::string> root_names{target.control_directory_name};
  root_names.insert(root_names.end(), extra_root_names.begin(), extra_root_names.end());
  return digest_tree_selection(target.canonical_path, selected, root_names, files, links);
}

std::optional<DigestText> digest_written_files(const ResolvedTarget& target, const std::vector<WrittenFile>& files,
                                               const std::vector<std::string>& extra_root_names) {
  std::vector<std::string> root_names{target.control_directory_name};
  root_names.insert(root_names.end(), extra_root_names.begin(), extra_root_names.end());
  // The selection as digest_tree_selection prepares it; a plain path is its
  // own entry's path.
  std::vector<const WrittenFile*> kept;
  kept.reserve(files.size());
  for (const WrittenFile& file : files) {
    if (!is_strict_relative_path(file.path) || !is_valid_utf8(file.path) || !is_sha256_digest(file.content.digest))
      return std::nullopt;
    if (std::find(root_names.begin(), root_names.end(), file.path) == root_names.end()) kept.push_back(&file);
  }
  std::sort(kept.begin(), kept.end(), [](const WrittenFile* a, const WrittenFile* b) { return a->path < b->path; });
  std::vector<std::string_view> paths;
  paths.reserve(kept.size());
  for (const WrittenFile* file : kept) paths.push_back(file->path);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0 && paths[i] == paths[i - 1]) return std::nullopt;
    for (std::size_t slash = paths[i].find('/'); slash != std::string_view::npos; slash = paths[i].find('/', slash + 1))
      if (std::binary_search(paths.begin(), paths.end(), paths[i].substr(0, slash))) return std::nullopt;
  }

  // Each file as its writer saw it in place, or else looked up as the
  // digest looks it up: by its name in its directory, reached from the root.
  std::vector<WrittenStatus> status(kept.size());
  if (std::all_of(kept.begin(), kept.end(), [](const WrittenFile* file) { return file->status.has_value(); })) {
    for (std::size_t i = 0; i < kept.size(); ++i) status[i] = *kept[i]->status;
  } else {
    const std::string& root = target.canonical_path;
    UniqueFd root_fd(open_held_path(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return std::nullopt;
    const std::vector<EntryStatus> looked = stat_each_beneath(root_fd.get(), root, paths, AT_SYMLINK_NOFOLLOW);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (looked[i].err != 0) return std::nullopt;
      const struct stat& st = looked[i].st;
      status[i] = WrittenStatus{st.st_dev, st.st_ino, st.st_mode, static_cast<std::uint64_t>(st.st_size)};
    }
  }

  std::vector<std::pair<dev_t, ino_t>> seen;
  seen.reserve(kept.size());
  std::vector<TreeEntry> entries;
  entries.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const WrittenStatus& st = status[i];
    if (!S_ISREG(st.mode) || st.size != kept[i]->content.size) return std::nullopt;
    seen.emplace_back(st.device, st.inode);
    entries.push_back(TreeEntry{kept[i]->path, std::string((st.mode & 0111) != 0 ? kEntryExecutable : kEntryFile),
                                kept[i]->content.digest});
  }
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return std::nullopt;
  return digest_tree_entries(entries);
}

Result<DigestText> digest_plain_tree(std::string_view directory) {
  UniqueFd fd = TOLO_TRY(open_digest_root(directory));
  const std::vector<std::string> no_names;
  TreeWalker walker(no_names);
  TOLO_TRY_VOID(walker.complete(walker.walk(fd.get(), std::string(directory), std::nullopt, false)));
  return walker.digest();
}

}  // namespace tolo
