/*
 * Looks at entries through directory descriptors and gives a result only when the entry held still
 * during the look. hash_regular_payload does the heaviest work; observe_regular_payload turns its
 * failure into an io error, which payload_observation_error then turns into the catch-all error.
 * read_bounded_member sets a link read or a payload hash between two looks at the name and builds
 * a stamp from them. read_found_member and look_at_found_member rest on it for entries the switch
 * did not write. Nothing is kept between calls, so each result speaks only for the moment of its
 * own reads.
 */
#include "software/exposure/member_reads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/sha256.hpp"
#include "platform/unicode.hpp"
#include "software/prefix/software_error.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

namespace {

constexpr std::size_t kHashChunk = 16384;
// The cause given for every refusal that has no system error behind it; payload_observation_error
// tells such refusals from failed calls by this text.
constexpr std::string_view kUnstablePayload =
    "software exposure is not a stable regular payload and plain bin directory";

// Non-blocking, so that opening a FIFO does not wait for a writer; never the
// controlling terminal.
constexpr int kPayloadOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::unexpected<PayloadFailure> payload_fault(PayloadFault fault, int err = 0) {
  return std::unexpected(PayloadFailure{fault, err});
}

// Refusing the root, "." and ".." means each step of the walk goes down to a named entry and
// cannot go back up.
bool is_normal_component(std::string_view c) { return c != "/" && c != "." && c != ".."; }

// Nanoseconds count too: with seconds alone, a rewrite within the same second would go unnoticed.
bool same_mtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// One name directly in a directory, never a path through it.
bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// The digest is taken from one open descriptor, and only afterwards is the name shown to lead to
// that same file still. On success both descriptors pass to the caller, so it need not look the
// path up again.
std::expected<ObservedPayload, PayloadFailure> hash_regular_payload(int dir, std::string_view relative_path) {
  const std::vector<std::string_view> components = path_components(relative_path);
  if (components.empty() || !is_normal_component(components.back()))
    return payload_fault(PayloadFault::not_regular_file);

  // The walk closes `current` at each step, so it starts from a duplicate and leaves the caller's
  // `dir` open.
  UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current) return payload_fault(PayloadFault::open_failed, errno);
  // Stops before the last component: for "1.2/bin/tool" it opens "1.2", then "bin", and leaves
  // "tool" to the payload open below.
  for (std::size_t k = 0; k + 1 < components.size(); ++k) {
    if (!is_normal_component(components[k])) return payload_fault(PayloadFault::not_regular_file);
    const std::string name(components[k]);
    UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return payload_fault(PayloadFault::open_failed, errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return payload_fault(PayloadFault::open_failed, errno);
    if (!S_ISDIR(st.st_mode)) return payload_fault(PayloadFault::not_regular_file);
    current = std::move(next);
  }

  const std::string last(components.back());
  UniqueFd file(::openat(current.get(), last.c_str(), kPayloadOpen));
  if (!file) return payload_fault(PayloadFault::open_failed, errno);
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) return payload_fault(PayloadFault::read_failed, errno);
  if (!S_ISREG(before.st_mode)) return payload_fault(PayloadFault::not_regular_file);
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (before.st_size < 0 || size > kExposurePayloadLimit) return payload_fault(PayloadFault::over_limit);

  const auto started = std::chrono::steady_clock::now();
  std::vector<char> buffer(kHashChunk);
  Sha256 sha;
  std::uint64_t total = 0;
  while (true) {
    // Checked before each read, on the steady clock, so that setting the system time neither
    // shortens nor extends the allowance.
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(kPayloadHashSeconds))
      return payload_fault(PayloadFault::over_limit);
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return payload_fault(PayloadFault::read_failed, errno);
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // A file that grows is refused at the first chunk past its first size instead of being
    // followed to a moving end. With 20000 bytes, full reads give 16384 and 3616; 100 bytes
    // appended meanwhile bring the total to 20100 and end it.
    if (total > size) return payload_fault(PayloadFault::changed);
    sha.update(buffer.data(), static_cast<std::size_t>(got));
  }

  struct stat after {};
  if (::fstat(file.get(), &after) != 0) return payload_fault(PayloadFault::read_failed, errno);
  // Catches a rewrite in place, which keeps the same inode.
  if (after.st_size != before.st_size || !same_mtime(after, before)) return payload_fault(PayloadFault::changed);
  // The open descriptor cannot show that another file was renamed over the name, so the name is
  // opened once more in the same directory. Failing to open it now, even because it is gone,
  // counts as a change.
  UniqueFd again(::openat(current.get(), last.c_str(), kPayloadOpen));
  if (!again) return payload_fault(PayloadFault::changed, errno);
  struct stat named {};
  if (::fstat(again.get(), &named) != 0) return payload_fault(PayloadFault::read_failed, errno);
  // The byte count is compared last because the loop refuses only too many bytes; a file that
  // ended early is caught here.
  if (named.st_dev != before.st_dev || named.st_ino != before.st_ino || named.st_size != before.st_size ||
      !same_mtime(named, before) || total != size)
    return payload_fault(PayloadFault::changed);

  // `current` is by now the file's own parent directory, not `dir`, unless the path had a single
  // component.
  return ObservedPayload{std::move(current), std::move(file), digest_text(sha.finish()), size};
}

// A refusal becomes EINVAL with the fixed text, so which PayloadFault it was is no longer visible
// to the caller. A fault carrying an errno keeps that errno, whatever its kind.
FileFailure payload_file_failure(const PayloadFailure& failure) {
  if (failure.err != 0) return file_failure_from_errno(failure.err);
  return FileFailure{EINVAL, std::string(kUnstablePayload)};
}

std::expected<ObservedPayload, FileFailure> observe_regular_payload(int dir, std::string_view relative_path) {
  auto observed = hash_regular_payload(dir, relative_path);
  if (observed) return std::move(*observed);
  return std::unexpected(payload_file_failure(observed.error()));
}

// EINVAL from a refusal is nonzero as well, so the errno alone does not prove a failed call. Only
// a cause that is still the plain text of that errno is reported as a system call; a refusal's own
// text goes into the record error.
ProviderError payload_observation_error(int dir, std::string_view relative_path, const FileFailure& failure) {
  if (failure.err != 0 && !failure.seen && failure.cause == errno_text(failure.err))
    return software_call_error_at(dir, relative_path, errno_code(failure.err));
  return software_record_error_with_source(failure.cause);
}

ProviderError link_observation_error(int dir, std::string_view name, int err) {
  return software_call_error_at(dir, name, errno_code(err));
}

Result<std::optional<exposure::Stamp>> read_bounded_member(int bin, std::string_view name, std::uint64_t limit) {
  if (!is_single_name(name)) return std::unexpected(make_software_record_error());
  const std::string owned(name);
  struct stat first {};
  // Looks at the entry itself, not at what a link points to. Absence is a successful empty result;
  // other failures are errors.
  if (::fstatat(bin, owned.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<exposure::Stamp>{};
    return std::unexpected(software_call_error_at(bin, name, errno_code(errno)));
  }
  // For a link, st_size is the length of its target, so the limit bounds the buffer allocated
  // below too.
  if (first.st_size < 0 || static_cast<std::uint64_t>(first.st_size) > limit)
    return std::unexpected(make_software_record_error());

  exposure::Stamp stamp;
  stamp.link = S_ISLNK(first.st_mode);
  if (stamp.link) {
    // readlinkat cuts a long target without saying so. The spare byte exposes that: with a size of
    // 10 the buffer holds 11, so a target that has become 12 long returns 11 and is refused.
    std::string target(static_cast<std::size_t>(first.st_size) + 1, '\0');
    const ssize_t got = ::readlinkat(bin, owned.c_str(), target.data(), target.size());
    if (got < 0) return std::unexpected(link_observation_error(bin, name, errno));
    if (static_cast<std::uint64_t>(got) != static_cast<std::uint64_t>(first.st_size))
      return std::unexpected(make_software_record_error());
    target.resize(static_cast<std::size_t>(got));
    if (!is_valid_utf8(target)) return std::unexpected(make_software_record_error());
    stamp.content = std::move(target);
  } else {
    auto payload = observe_regular_payload(bin, name);
    if (!payload) return std::unexpected(payload_observation_error(bin, name, payload.error()));
    stamp.content = std::move(payload->digest);
  }

  struct stat second {};
  // An entry that vanished since the first look is an error here, not an absent member.
  if (::fstatat(bin, owned.c_str(), &second, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(software_record_error_from(errno_code(errno)));
  // Ties the content to the first look: an entry swapped between that look and the read shows
  // another inode here. The mode is compared as well because the stamp records it, and changing it
  // leaves the modification time alone.
  if (second.st_size != first.st_size || second.st_dev != first.st_dev || second.st_ino != first.st_ino ||
      !same_mtime(second, first) || (second.st_mode & 07777) != (first.st_mode & 07777) ||
      S_ISLNK(second.st_mode) != stamp.link)
    return std::unexpected(make_software_record_error());

  stamp.device = static_cast<std::uint64_t>(first.st_dev);
  stamp.inode = static_cast<std::uint64_t>(first.st_ino);
  stamp.length = static_cast<std::uint64_t>(first.st_size);
  stamp.mode = static_cast<std::uint32_t>(first.st_mode & 07777);
  return std::optional<exposure::Stamp>(std::move(stamp));
}

Result<std::optional<exposure::Stamp>> read_found_member(int bin, std::string_view name, std::uint64_t limit) {
  if (!is_single_name(name)) return std::unexpected(make_software_record_error());
  const std::string owned(name);
  struct stat st {};
  // Only a directory is answered here, and `limit` plays no part for it. When this look fails,
  // even for absence, read_bounded_member looks again and reports the outcome.
  if (::fstatat(bin, owned.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return std::optional<exposure::Stamp>(exposure::directory_stamp(identity_of(st)));
  return read_bounded_member(bin, name, limit);
}

Result<FoundFile> look_at_found_member(int bin, std::string_view name, const exposure::Stamp& found,
                                       std::uint64_t limit) {
  if (!is_single_name(name)) return std::unexpected(make_software_record_error());
  // Links and directories are compared by their whole stamp. A failed read is passed on as an
  // error and not counted as `other`.
  if (found.link || found.directory) {
    const std::optional<exposure::Stamp> now = TOLO_TRY(read_found_member(bin, name, limit));
    if (!now) return FoundFile::absent;
    return *now == found ? FoundFile::same : FoundFile::other;
  }
  const std::string owned(name);
  struct stat now {};
  if (::fstatat(bin, owned.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return FoundFile::absent;
    return std::unexpected(software_call_error_at(bin, name, errno_code(errno)));
  }
  // The type is tested too, since a filesystem may give a deleted file's inode number to a new
  // entry of another kind.
  const bool same = S_ISREG(now.st_mode) && static_cast<std::uint64_t>(now.st_dev) == found.device &&
                    static_cast<std::uint64_t>(now.st_ino) == found.inode;
  return same ? FoundFile::same : FoundFile::other;
}

Result<std::optional<std::string>> read_bounded_file_at(int dir, std::string_view name, std::uint64_t bound) {
  if (!is_single_name(name)) return std::unexpected(make_software_record_error());
  const std::string owned(name);
  UniqueFd file(::openat(dir, owned.c_str(), kPayloadOpen));
  if (!file) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(software_call_error_at(dir, name, errno_code(errno)));
  }
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) return std::unexpected(software_call_error_at(dir, name, errno_code(errno)));
  // The size is checked against `bound` before anything is read, so an oversized file costs no
  // reading.
  if (!S_ISREG(before.st_mode) || before.st_nlink != 1 || before.st_size < 0 ||
      static_cast<std::uint64_t>(before.st_size) > bound)
    return std::unexpected(make_software_record_error());

  // The limit is one above `bound` so that growth can show: with a bound of 100 and a file of 100
  // bytes, a byte added meanwhile makes the count 101, which the comparison below refuses.
  auto bytes = read_up_to(file.get(), static_cast<std::size_t>(bound) + 1, static_cast<std::size_t>(before.st_size));
  if (!bytes) return std::unexpected(software_call_error_at(dir, name, bytes.error()));

  struct stat after {};
  if (::fstat(file.get(), &after) != 0) return std::unexpected(software_call_error_at(dir, name, errno_code(errno)));
  struct stat named {};
  if (::fstatat(dir, owned.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(software_call_error_at(dir, name, errno_code(errno)));
  const auto read = static_cast<off_t>(bytes->size());
  // The open file shows changes to its bytes, the name shows a replacement, and the link count is
  // taken again in case a second hard link was made during the read.
  if (read != before.st_size || after.st_size != before.st_size || named.st_size != before.st_size ||
      !same_mtime(after, before) || named.st_dev != before.st_dev || named.st_ino != before.st_ino ||
      named.st_nlink != 1 || S_ISLNK(named.st_mode))
    return std::unexpected(make_software_record_error());
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace tolo
