/*
 * Builds the one catch-all error that failed reads and writes of a target's files give, and checks
 * the bounds on images, paths and records. The forward error builders start from the same bare
 * error and add at most a source (the errno text) and a cause that names a path and what is wrong
 * there. The two "in the way" builders look at the entry again when called, so they describe what
 * stands there by then, and fall back to the bare error when they find nothing to name.
 */
#include "storage/target_file_limits.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/json/writer.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/descriptor_path.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/tree/file_digest.hpp"

namespace tolo {

namespace {

// The text is for messages only, so it is made valid UTF-8 and may differ from the real bytes. A
// directory at "/" is joined specially: "etc" gives "/etc", not "//etc". When the system gives no
// path for the descriptor, the name stands alone.
std::string path_beneath(int dir_fd, std::string_view name) {
  const std::optional<std::string> directory = descriptor_path(dir_fd);
  if (!directory) return lossy_utf8(name);
  return lossy_utf8(*directory == "/" ? "/" + std::string(name) : *directory + "/" + std::string(name));
}

// What an entry is, in a few words.
std::string_view kind_of(mode_t mode) {
  // A symbolic link matches none of these tests and would come out as "a special file", so the
  // builders below test for a link before they ask.
  if (S_ISREG(mode)) return "a file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

}  // namespace

std::string_view entry_kind_text(unsigned mode) { return kind_of(static_cast<mode_t>(mode)); }

ProviderError forward_configuration_changed_error() {
  ProviderError error{ErrorCode::recovery_required, std::string(kForwardChangedMessage), std::nullopt};
  error.mark = FailureMark::catch_all;
  return error;
}

ProviderError forward_error_from_errno(int err) { return attach_error_source(forward_configuration_changed_error(), err); }

ProviderError forward_error_at_path(int err, std::string path) {
  ProviderError error = forward_error_from_errno(err);
  // What the call needed is gone, or something else stands there: the
  // target changed, and the call that found so did not fail.
  if (tells_state(err)) return error;
  // The errno text stays as the source as well; the cause adds which path the call failed on.
  error.cause = NamedCause{NamedCause::Kind::failed_call, std::move(path), errno_text(err), err};
  return error;
}

ProviderError forward_error_at(int err, int dir_fd, std::string_view name) {
  return forward_error_at_path(err, path_beneath(dir_fd, name));
}

ProviderError forward_error_on(int err, int fd) {
  return forward_error_at_path(err, lossy_utf8(descriptor_path(fd).value_or("a descriptor")));
}

ProviderError forward_entry_in_the_way(int dir_fd, std::string_view name, bool directory) {
  // The copy gives the system call a NUL-terminated name, which a string_view need not be.
  const std::string leaf(name);
  struct stat st {};
  if (::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? forward_configuration_changed_error() : forward_error_at(errno, dir_fd, name);
  std::string what;
  // The order matters: a link is neither a directory nor a regular file, so the kind tests would
  // misname it if they came first. Link count and owner-read bit are looked at for files only, as
  // a directory commonly has more than one link.
  if (S_ISLNK(st.st_mode))
    what = "is a symbolic link, and this provider follows none in a target: move back to its place what it leads "
           "to, or move the link away if nothing stood there";
  else if (directory && !S_ISDIR(st.st_mode))
    what = fmt::format("is {}, where this provider needs a directory: move it away, putting back what stood there if "
                       "anything did",
                       kind_of(st.st_mode));
  else if (!directory && !S_ISREG(st.st_mode))
    what = fmt::format("is {}, where this provider needs a file: move it away, putting back what stood there if "
                       "anything did",
                       kind_of(st.st_mode));
  else if (!directory && st.st_nlink != 1)
    what = fmt::format("has {} links, and this provider changes a file only while it has one: remove its other links",
                       st.st_nlink);
  else if (!directory && (st.st_mode & S_IRUSR) == 0)
    what = fmt::format("{}; {}", owner_unreadable(st.st_mode), kGiveReadBack);
  else
    return forward_configuration_changed_error();
  ProviderError error = forward_configuration_changed_error();
  error.cause = NamedCause{NamedCause::Kind::in_the_way, path_beneath(dir_fd, name), std::move(what), 0};
  return error;
}

// Unlike the look above, this one takes a directory at the name as in the way too. A regular file
// of one link is reported only when the caller describes it in `file`.
ProviderError forward_staging_in_the_way(int dir_fd, std::string_view name, std::string_view file) {
  const std::string leaf(name);
  struct stat st {};
  if (::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? forward_configuration_changed_error() : forward_error_at(errno, dir_fd, name);
  std::string what;
  if (S_ISLNK(st.st_mode))
    what = "a symbolic link";
  else if (!S_ISREG(st.st_mode))
    what = std::string(kind_of(st.st_mode));
  else if (st.st_nlink != 1)
    what = fmt::format("a file with {} links", st.st_nlink);
  else if (!file.empty())
    what = std::string(file);
  else
    return forward_configuration_changed_error();
  ProviderError error = forward_configuration_changed_error();
  error.cause = NamedCause{NamedCause::Kind::in_the_way, path_beneath(dir_fd, name),
                           fmt::format("is {}, which this provider did not stage: move it out of {}", what,
                                       lossy_utf8(descriptor_path(dir_fd).value_or("the transaction directory"))),
                           0};
  return error;
}

ProviderError forward_error_with_source(std::string source) {
  ProviderError error = forward_configuration_changed_error();
  error.source = std::move(source);
  return error;
}

ProviderError attach_error_source(ProviderError error, int err) {
  error.source = errno_text(err);
  return error;
}

Result<DesiredFile> make_desired_file(std::string content, std::uint32_t mode) {
  // The mask drops the eight bits below owner-read, and what is left must be exactly 0400. So 0644
  // passes, 0200 leaves 0 and is refused, and 04755 leaves 04400 and is refused for its
  // set-user-ID bit.
  if ((mode & ~std::uint32_t{0377}) != target_file_limits::min_mode ||
      content.size() > target_file_limits::max_file_bytes)
    return std::unexpected(forward_configuration_changed_error());
  DesiredFile file;
  file.content_ = std::move(content);
  file.mode_ = mode;
  return file;
}

bool check_forward_path(std::string_view path) {
  if (path.empty() || path.size() > target_file_limits::max_path_bytes) return false;
  // The length 3 is given because the set holds a NUL, at which a plain literal would end.
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  std::size_t components = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Counted before it is checked, so 64 components pass and the 65th is refused.
    if (++components > target_file_limits::max_path_components) return false;
    // The empty test comes first because back() needs a character. It also refuses absolute paths,
    // a trailing slash and "a//b", since each yields an empty component.
    if (component.empty() || component == "." || component == ".." || component.back() == '.' ||
        component.back() == ' ')
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::string> encode_bounded_json(const json::Value& value) {
  // The limit is on the encoded bytes, so the whole text is built before it is measured; a record
  // of exactly the limit passes.
  std::string out = json::to_compact(value);
  if (out.size() > target_file_limits::max_record_bytes) return std::unexpected(forward_configuration_changed_error());
  return out;
}

}  // namespace tolo
