#include "home/written_fields/declared_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "home/config_edit/path_extension.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/written_fields/declared_file.hpp"
#include "home/written_fields/path_removal.hpp"
#include "home/written_fields/target_files.hpp"
#include "home/written_fields/written_fields.hpp"
#include "storage/atomic/directory_writers.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/held_directories.hpp"
#include "storage/fs/link_check.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

Result<void> set_file_mode(std::string_view root, std::string_view path, std::uint32_t mode) {
  // A link at the path would hand the mode to whatever it names.
  if (auto clean = check_path_without_symlinks(root, path); !clean) {
    ProviderError error = std::move(clean).error();
    error.source = error.message;
    error.message = fmt::format("cannot set the mode of {}", path);
    error.code = ErrorCode::state_unavailable;
    return fail(std::move(error));
  }
  if (int err = set_mode_at(AT_FDCWD, path, static_cast<mode_t>(mode & 07777)); err != 0)
    return fail_errno(ErrorCode::state_unavailable, err, "cannot set the mode of {}", path);
  return {};
}

namespace {

// The status of each file written, taken once every one stands, through its
// directory held open: the one look at what was put in place. None is kept
// when one cannot be taken; the target's digest then looks them up itself.
void take_written_statuses(HeldDirectories& directories, std::vector<WrittenFile>& files) {
  for (WrittenFile& file : files) {
    const std::size_t slash = file.path.rfind('/');
    const std::string_view parent = slash == std::string::npos ? std::string_view() : std::string_view(file.path).substr(0, slash);
    const std::string name = file.path.substr(slash == std::string::npos ? 0 : slash + 1);
    auto dir = directories.reach(parent);
    struct stat st {};
    if (!dir || ::fstatat(*dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      for (WrittenFile& taken : files) taken.status.reset();
      return;
    }
    file.status = WrittenStatus{st.st_dev, st.st_ino, st.st_mode, static_cast<std::uint64_t>(st.st_size)};
  }
}

// The digest a checked digest text spells, handed to the writer of those
// very bytes so that they are not hashed again; none when it spells none.
std::optional<Sha256Digest> checked_digest(std::string_view text) {
  if (!is_sha256_digest(text)) return std::nullopt;
  const auto nibble = [](char c) { return static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10); };
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<std::uint8_t>(nibble(text[7 + 2 * i]) << 4 | nibble(text[8 + 2 * i]));
  return digest;
}

}  // namespace

ProtocolResult<std::vector<std::string>> write_declared_files(const HarnessDescriptor& descriptor,
                                                              std::string_view target_root,
                                                              const DeclaredFileSet& files,
                                                              const std::vector<std::string>& previous,
                                                              std::optional<std::vector<WrittenFile>>* contents) {
  if (contents) contents->reset();
  // What the files hold once written is known from the checked digests, and
  // from those of the few merged here.
  std::optional<std::vector<WrittenFile>> known;
  if (contents && std::all_of(files.begin(), files.end(), [](const auto& f) { return !f.second.content_digest.empty(); }))
    known.emplace().reserve(files.size());
  const WrittenFields record = TOLO_TRY(read_written_fields(descriptor, target_root));
  const auto unproven = unproven_paths(record);
  for (const auto& path : previous) {
    // A JSON file whose members are owned and which is declared again is
    // merged over: the members no longer declared go back to the user there,
    // and the user's values the provider took over stay kept. One the
    // provider wrote whole goes first, so what is left is never taken for
    // a file of the user's.
    if (files.contains(path) && records_keys_for(path) && record.contains(path)) continue;
    if (unproven.contains(path)) {
      TOLO_TRY_VOID(forget_written_fields(descriptor, target_root, path));
      continue;
    }
    TOLO_TRY_VOID(withdraw_written_path(descriptor, target_root, path, true));
  }
  // Each file goes into its directory held open beneath the root, in path
  // order, so every directory is reached and made once. Entries are only
  // added to the record for the path being written, so a path it does not
  // name now has nothing to forget when its turn comes.
  std::optional<HeldDirectories> directories;
  if (UniqueFd root(open_held_path(target_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC)); root)
    directories.emplace(std::move(root));
  auto recorded = read_written_fields(descriptor, target_root);
  // A file that is only its bytes is handed to writers on other threads;
  // any other waits for those before it, so a failure is still that of the
  // first file in path order and nothing after it is merged or recorded.
  DirectoryWriters writers;
  std::vector<std::string> written;
  for (const auto& [path, file] : files) {
    FileContent merged;  // set when a merge made what is written
    const DeclaredWrite how{.directories = directories ? &*directories : nullptr,
                            .mode = file.mode,
                            .maybe_recorded = !recorded || recorded->contains(path),
                            .merged = &merged};
    auto held = held_bytes_write(descriptor, target_root, path, how);
    if (!held) {
      TOLO_TRY_PROTOCOL(writers.wait());
      return std::unexpected(std::move(held).error());
    }
    if (*held) {
      writers.add((*held)->parent, (*held)->dir, std::move((*held)->full), file.bytes, (*held)->mode,
                  checked_digest(file.content_digest));
    } else {
      TOLO_TRY_PROTOCOL(writers.wait());
      TOLO_TRY_VOID(write_declared_file(descriptor, target_root, path, file.bytes, true, how));
    }
    written.push_back(path);
    if (known)
      known->push_back(WrittenFile{path, !merged.digest.empty() ? std::move(merged)
                                                                 : FileContent{file.content_digest, file.bytes.size()}});
  }
  TOLO_TRY_PROTOCOL(writers.wait());
  if (known && directories) take_written_statuses(*directories, *known);
  if (contents) *contents = std::move(known);
  return written;
}

ProtocolResult<std::vector<std::string>> withdraw_recorded_written_paths(const HarnessDescriptor& descriptor,
                                                                         std::string_view target_root,
                                                                         const std::vector<std::string>& recorded) {
  const WrittenFields record = TOLO_TRY(read_written_fields(descriptor, target_root));
  const auto unproven = unproven_paths(record);
  // A path the record names nothing of, that is neither the instruction
  // file nor holds a private name, goes whole: beneath the directories held
  // from the root, the record read once.
  HeldRemovals whole(target_root);
  auto goes_whole = [&](const std::string& path) {
    if (record.contains(path) || path == descriptor.instruction_file) return false;
    const std::string full = join_path(target_root, path);
    for (std::string_view name : descriptor.private_names)
      if (strip_path_prefix(join_path(target_root, name), full)) return false;
    return true;
  };
  std::vector<std::string> left;
  for (const auto& path : recorded) {
    if (unproven.contains(path)) {
      TOLO_TRY_VOID(forget_written_fields(descriptor, target_root, path));
      left.push_back(path);
      continue;
    }
    if (goes_whole(path) && TOLO_TRY(whole.remove(path))) continue;
    TOLO_TRY_VOID(withdraw_written_path(descriptor, target_root, path, true));
  }
  TOLO_TRY(whole.finish());
  return left;
}

ProtocolResult<void> remove_managed_native_entries(const HarnessDescriptor& descriptor,
                                                   std::string_view target_root) {
  for (std::string_view name : descriptor.native_namespaces)
    TOLO_TRY_VOID(remove_tree_protected(descriptor, join_path(target_root, name), target_root));
  if (!check_path_without_symlinks(target_root, control_directory_path(descriptor, target_root))) return {};
  TOLO_TRY_PROTOCOL(store_written_fields(descriptor, target_root, WrittenFields{}));
  return {};
}

}  // namespace tolo
