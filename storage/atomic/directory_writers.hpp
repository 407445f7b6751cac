#pragma once
// Many files put into directories held open, on a few threads. Files go in
// the order handed over, a group per directory (each group with a
// descriptor of its own, so the caller's may move on), and the groups are
// `OrderedTasks`: the failure reported is that of the first file, in the
// order handed over, that failed, as if they had been put one by one; files
// after it may have been put as well, which the caller's undo of a failed
// change covers already (a caller without one puts its files itself).

#include <fcntl.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/sha256.hpp"
#include "storage/atomic/ordered_tasks.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// `put` makes one file of `Item` in the directory open at the descriptor
// it is given.
//
// Files may also be put in two steps, so that none takes its name before
// every one is staged: `put` stages each as it is handed over; `wait`, once
// every file is staged, hands each to `name` (whose first call writes the
// placed notes of them all, storage/atomic/fsync.hpp), in the same groups,
// and each group's last file to `named`, which flushes their directory
// once. A failure in either step is answered after `drop` has removed what
// every file left staged and unnamed.
template <class Item>
class DirectoryGroups {
 public:
  using Put = Result<void> (*)(int dir, const Item& item);
  using Drop = void (*)(int dir, const Item& item);

  explicit DirectoryGroups(Put put) : put_(put) {}
  DirectoryGroups(Put stage, Put name, Put named, Drop drop) : put_(stage), name_(name), named_(named), drop_(drop) {}

  // Hands over `item`, whose directory is open at `dir`; `directory` names
  // it, the same text for the same directory. What the item refers to must
  // stay as it is until `wait` returns.
  void add(std::string_view directory, int dir, Item item) {
    if (filling_ && (directory != key_ || filling_->items.size() >= kGroupSize)) submit();
    if (!filling_ && name_ && staged_.size() >= kMostStaged) {
      // Each group staged holds its directory until named: so many are
      // named now, their notes in one write still.
      if (auto named = wait(); !named) return tasks_.fail(std::move(named).error());
    }
    if (!filling_) {
      UniqueFd own(::fcntl(dir, F_DUPFD_CLOEXEC, 3));
      if (!own) {
        // No descriptor to spare: this one is put here and now, after those
        // before it.
        if (auto earlier = wait(); !earlier) return tasks_.fail(std::move(earlier).error());
        auto put = put_(dir, item);
        if (put && name_) put = name_(dir, item);
        if (put && named_) put = named_(dir, item);
        if (!put) tasks_.fail(std::move(put).error());
        return;
      }
      filling_.emplace(Group{std::move(own), {}});
      key_ = directory;
    }
    filling_->items.push_back(std::move(item));
  }

  // Waits until every file handed over is put or given up; the failure of
  // the first of them that failed. More may be handed over afterwards.
  Result<void> wait() {
    submit();
    Result<void> done = tasks_.wait();
    if (!name_) return done;
    std::vector<std::shared_ptr<Group>> staged = std::move(staged_);
    staged_.clear();
    if (done) {
      for (const std::shared_ptr<Group>& group : staged)
        tasks_.add([name = name_, named = named_, group]() -> Result<void> {
          for (const Item& item : group->items) TOLO_TRY_VOID(name(group->dir.get(), item));
          return named(group->dir.get(), group->items.back());
        });
      done = tasks_.wait();
    }
    if (!done)
      for (const std::shared_ptr<Group>& group : staged)
        for (const Item& item : group->items) drop_(group->dir.get(), item);
    return done;
  }

 private:
  // A directory with many files is shared out in groups of this many, so
  // the workers start before the hander has reached the next directory.
  static constexpr std::size_t kGroupSize = 32;
  // Groups staged and not yet named at most.
  static constexpr std::size_t kMostStaged = 256;

  struct Group {
    UniqueFd dir;
    std::vector<Item> items;
  };

  void submit() {
    if (!filling_) return;
    auto group = std::make_shared<Group>(std::move(*filling_));
    if (name_) staged_.push_back(group);
    tasks_.add([put = put_, group = std::move(group)]() -> Result<void> {
      for (const Item& item : group->items) TOLO_TRY_VOID(put(group->dir.get(), item));
      return {};
    });
    filling_.reset();
  }

  Put put_;
  Put name_ = nullptr;
  Put named_ = nullptr;
  Drop drop_ = nullptr;
  std::vector<std::shared_ptr<Group>> staged_;  // groups handed over and not yet named
  std::string key_;  // the directory of the group being filled
  std::optional<Group> filling_;
  OrderedTasks tasks_;  // last: waited for before the rest goes
};

// Files replaced as `replace_file_in_directory` replaces them, every one
// staged before any takes its name, so that a batch noting placed files
// writes the notes of them all at once.
struct ReplacedFile {
  std::string destination;  // the path messages name
  std::string_view content;
  std::optional<mode_t> mode;
  std::optional<Sha256Digest> digest;  // of `content`, when the caller checked it
};
Result<void> stage_replaced_file(int dir, const ReplacedFile& file);
Result<void> name_replaced_file(int dir, const ReplacedFile& file);
Result<void> flush_replaced_directory(int dir, const ReplacedFile& file);
void drop_replaced_file(int dir, const ReplacedFile& file);

class DirectoryWriters : public DirectoryGroups<ReplacedFile> {
 public:
  DirectoryWriters()
      : DirectoryGroups(stage_replaced_file, name_replaced_file, flush_replaced_directory, drop_replaced_file) {}

  void add(std::string_view directory, int dir, std::string destination, std::string_view content,
           std::optional<mode_t> mode, std::optional<Sha256Digest> digest = std::nullopt) {
    DirectoryGroups::add(directory, dir, ReplacedFile{std::move(destination), content, mode, digest});
  }
};

}  // namespace tolo
