/*
 * Checks the directory a command was given and settles the path that later ones are built from.
 * The tests go from the text to the disk: an absolute path, an lstat of the entry, its type, its
 * canonical form and last the control directory beneath it. Nothing is created or changed, and the
 * first test that fails decides the error.
 */
#include "storage/fs/target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

std::string ResolvedTarget::control_directory() const { return join_path(canonical_path, control_directory_name); }

namespace {

std::optional<std::string> canonicalize(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so free must release it, also
  // when copying the string throws.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Expects a mode that is not a directory's, since one would fall through to "a special file".
std::string entry_kind(const std::string& path, mode_t mode) {
  if (S_ISLNK(mode)) {
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    // readlink adds no terminator and cuts a long text silently, so a count that fills the buffer
    // may mean a partial text; the link is then named without it.
    if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return "a symbolic link";
    text.resize(static_cast<std::size_t>(n));
    return fmt::format("a symbolic link to {}", text);
  }
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode) || S_ISCHR(mode)) return "a device file";
  return "a special file";
}

}  // namespace

ProviderError not_plain_directory_error(const std::string& path, unsigned mode) {
  const std::string parent = parent_path(path).value_or("/");
  return ProviderError{ErrorCode::invalid_target,
                       fmt::format("{} exists but is not a plain directory; {} stands there; move it out of {}{} and "
                                   "run the command again",
                                   path, entry_kind(path, static_cast<mode_t>(mode)), parent.empty() ? "." : parent,
                                   S_ISLNK(mode) ? " (or put the directory it leads to in its place)" : ""),
                       std::nullopt};
}

Result<ResolvedTarget> resolve_target_directory(std::string_view path, std::string_view control_directory_name) {
  if (path.empty() || path.front() != '/')
    return fail(ErrorCode::invalid_target, "target must be absolute, got {}", path);

  // A trailing separator would make lstat follow a final link; the link is
  // examined as the clean form names it.
  std::string examined(path);
  while (examined.size() > 1 && examined.back() == '/') examined.pop_back();

  struct stat st {};
  if (::lstat(examined.c_str(), &st) != 0) {
    // Saved at once, because formatting the message may change errno.
    const int err = errno;
    return fail_errno(ErrorCode::invalid_target, err, "target {} cannot be inspected: {}", path, errno_text(err));
  }
  if (S_ISLNK(st.st_mode)) return fail(ErrorCode::invalid_target, "target {} is a symbolic link", path);
  if (!S_ISDIR(st.st_mode)) return fail(ErrorCode::invalid_target, "target {} is not a directory", path);

  std::optional<std::string> canonical = canonicalize(examined);
  // The fallback works on the text alone, so links in the parent directories stay in the result.
  if (!canonical) canonical = lexically_normal(path);
  ResolvedTarget target{std::move(*canonical), std::string(control_directory_name)};
  // Every command reaches the provider's storage through the control
  // directory; one that is a link or a file is the target's fault, named
  // once here rather than by whichever reader meets it first.
  const std::string control = target.control_directory();
  // A failed lstat, as when no control directory exists yet, lets the target pass; st is read only
  // after a call that filled it.
  if (::lstat(control.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return std::unexpected(not_plain_directory_error(control, st.st_mode));
  return target;
}

}  // namespace tolo
