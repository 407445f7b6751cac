#include "storage/fs/target.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

std::string ResolvedTarget::control_directory() const { return join_path(canonical_path, control_directory_name); }

namespace {

std::optional<std::string> canonicalize(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

Result<ResolvedTarget> resolve_target_directory(std::string_view path, std::string_view control_directory_name) {
  if (path.empty() || path.front() != '/')
    return fail(ErrorCode::invalid_target, "target must be absolute, got {}", path);

  // A trailing separator would make lstat follow a final link; the link is
  // examined as the clean form names it.
  std::string examined(path);
  while (examined.size() > 1 && examined.back() == '/') examined.pop_back();

  struct stat st {};
  if (::lstat(examined.c_str(), &st) != 0) {
    const int err = errno;
    return fail_errno(ErrorCode::invalid_target, err, "target {} cannot be inspected: {}", path, errno_text(err));
  }
  if (S_ISLNK(st.st_mode)) return fail(ErrorCode::invalid_target, "target {} is a symbolic link", path);
  if (!S_ISDIR(st.st_mode)) return fail(ErrorCode::invalid_target, "target {} is not a directory", path);

  std::optional<std::string> canonical = canonicalize(examined);
  if (!canonical) canonical = lexically_normal(path);
  ResolvedTarget target{std::move(*canonical), std::string(control_directory_name)};
  // Every command reaches the provider's storage through the control
  // directory; one that is a link or a file is the target's fault, named
  // once here rather than by whichever reader meets it first.
  const std::string control = target.control_directory();
  if (::lstat(control.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return fail(ErrorCode::invalid_target, "{} exists but is not a plain directory", control);
  return target;
}

}  // namespace tolo
