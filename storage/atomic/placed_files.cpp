/*
 * Writes and reads back a line-based record of device, inode and SHA-256 digest for files put in
 * place. append_placed_note builds the lines in memory and read_placed_notes parses them into a
 * set; identify_placed_file computes the same triple from an open file, so a lookup in the set
 * tells whether that file is one that was noted.
 */
#include "storage/atomic/placed_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iterator>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

namespace {

// A notes file beyond this is not read: nothing is then taken for placed.
constexpr std::size_t kMaxNotesBytes = 64u << 20;

// True only if the whole text is one number that fits T: an empty field, "12x" or an overflowing
// value gives false.
template <class T>
bool number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// In a line "7 42 " followed by 64 hex digits, `first` is 1 and `second` is 4, so the device is
// "7", the inode "42" and the digest starts at offset 5.
std::optional<PlacedFile> parse_note(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  PlacedFile file;
  unsigned long long device = 0, inode = 0;
  if (!number(line.substr(0, first), device) || !number(line.substr(first + 1, second - first - 1), inode))
    return std::nullopt;
  const std::string_view digest = line.substr(second + 1);
  if (digest.size() != 64) return std::nullopt;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digest.data() + 2 * i, digest.data() + 2 * i + 2, value, 16);
    // The end check catches a pair such as "7g", where from_chars stops after the 7 and still
    // reports success.
    if (ec != std::errc() || end != digest.data() + 2 * i + 2) return std::nullopt;
    file.digest[i] = static_cast<std::uint8_t>(value);
  }
  file.device = static_cast<dev_t>(device);
  file.inode = static_cast<ino_t>(inode);
  return file;
}

}  // namespace

SysResult<PlacedFile> identify_placed_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys_fail(errno);
  if (!S_ISREG(st.st_mode)) return sys_fail(EINVAL);
  Sha256 sha;
  std::vector<char> buffer(1 << 16);
  off_t at = 0;
  for (;;) {
    // pread leaves the descriptor's own file position alone; a short read just advances `at` by
    // what came.
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    if (got == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(got));
    at += got;
  }
  return PlacedFile{st.st_dev, st.st_ino, sha.finish()};
}

// Opened never waiting on a FIFO planted at the name, and only as a regular
// file.
SysResult<UniqueFd> open_placed_notes(std::string_view path) {
  return open_regular_link_free(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
}

SysResult<UniqueFd> open_placed_notes_at(int dir, std::string_view name) {
  return open_regular_beneath(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
}

void append_placed_note(std::string& notes, const PlacedFile& file) {
  // The field order and the single spaces must match what parse_note splits on.
  fmt::format_to(std::back_inserter(notes), "{} {} {}\n", static_cast<unsigned long long>(file.device),
                 static_cast<unsigned long long>(file.inode),
                 hex_lower(std::string_view(reinterpret_cast<const char*>(file.digest.data()), file.digest.size())));
}

SysResult<std::optional<PlacedFiles>> read_placed_notes(std::string_view path) {
  auto bytes = read_link_free_file(path, kMaxNotesBytes);
  if (!bytes) {
    const FileFailure& failure = bytes.error();
    // These cases answer with an empty optional. A notes file that is read but holds no valid line
    // gives a present, empty set instead.
    if (failure.absent() || failure.seen || failure.err == ELOOP || failure.err == ENOTDIR)
      return std::optional<PlacedFiles>();
    return sys_fail(failure.err);
  }
  PlacedFiles files;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) break;  // cut short
    // A line that does not parse is skipped and later ones still count; repeated notes collapse in
    // the set.
    if (auto file = parse_note(rest.substr(0, end))) files.insert(*file);
    rest.remove_prefix(end + 1);
  }
  return files;
}

}  // namespace tolo
