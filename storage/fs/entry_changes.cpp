/*
 * Wraps the calls that rename, exchange, link, remove, create and re-mode entries, addressed by an
 * open directory and a name. c_name first copies each name into a NUL-terminated string, and a
 * refused name ends the function with EINVAL before the system is called. The outcome then goes
 * through result, or into a SysResult where that is the return type. set_mode and truncate_file
 * take a descriptor alone, so they have no name to check.
 */
#include "storage/fs/entry_changes.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tolo {

namespace {

// A name as the system takes it; false when it holds a NUL byte, which the
// call would silently cut short.
bool c_name(std::string_view name, std::string& out) {
  if (name.find('\0') != std::string_view::npos) return false;
  out.assign(name);
  return true;
}

// Must be handed the call's return value directly: errno is read here, and another call in between
// could overwrite it.
int result(int rc) { return rc == 0 ? 0 : errno; }

}  // namespace

int rename_entry(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  std::string a, b;
  if (!c_name(from, a) || !c_name(to, b)) return EINVAL;
  return result(::renameat(from_dir, a.c_str(), to_dir, b.c_str()));
}

int exchange_entries(int a_dir, std::string_view a, int b_dir, std::string_view b) {
  std::string first, second;
  if (!c_name(a, first) || !c_name(b, second)) return EINVAL;
  return result(::renameat2(a_dir, first.c_str(), b_dir, second.c_str(), RENAME_EXCHANGE));
}

SysResult<void> move_entry_without_replacing(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  std::string a, b;
  if (!c_name(from, a) || !c_name(to, b)) return sys_fail(EINVAL);
  if (::renameat2(from_dir, a.c_str(), to_dir, b.c_str(), RENAME_NOREPLACE) != 0) return sys_fail(errno);
  return {};
}

int link_entry(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  std::string a, b;
  if (!c_name(from, a) || !c_name(to, b)) return EINVAL;
  // Without AT_SYMLINK_FOLLOW in the flags, linkat links a symbolic link itself.
  return result(::linkat(from_dir, a.c_str(), to_dir, b.c_str(), 0));
}

int remove_entry(int dir, std::string_view name) {
  std::string n;
  if (!c_name(name, n)) return EINVAL;
  // Zero flags make unlinkat refuse a directory; remove_empty_directory passes AT_REMOVEDIR for
  // that.
  return result(::unlinkat(dir, n.c_str(), 0));
}

int remove_empty_directory(int dir, std::string_view name) {
  std::string n;
  if (!c_name(name, n)) return EINVAL;
  return result(::unlinkat(dir, n.c_str(), AT_REMOVEDIR));
}

int make_directory(int dir, std::string_view name, mode_t mode) {
  std::string n;
  if (!c_name(name, n)) return EINVAL;
  return result(::mkdirat(dir, n.c_str(), mode));
}

int set_mode(int fd, mode_t mode) {
  int rc = 0;
  // Only EINTR repeats the call; any other failure leaves the loop with errno still set for
  // result.
  do rc = ::fchmod(fd, mode);
  while (rc != 0 && errno == EINTR);
  return result(rc);
}

int set_mode_at(int dir, std::string_view name, mode_t mode) {
  std::string n;
  if (!c_name(name, n)) return EINVAL;
  return result(::fchmodat(dir, n.c_str(), mode, 0));
}

int truncate_file(int fd, off_t length) {
  int rc = 0;
  do rc = ::ftruncate(fd, length);
  while (rc != 0 && errno == EINTR);
  return result(rc);
}

int make_symlink(std::string_view target, int dir, std::string_view name) {
  std::string t, n;
  if (!c_name(target, t) || !c_name(name, n)) return EINVAL;
  return result(::symlinkat(t.c_str(), dir, n.c_str()));
}

SysResult<UniqueFd> create_file(int dir, std::string_view name, int flags, mode_t mode) {
  std::string n;
  if (!c_name(name, n)) return sys_fail(EINVAL);
  UniqueFd fd(::openat(dir, n.c_str(), flags | O_CREAT | O_EXCL, mode));
  if (!fd) return sys_fail(errno);
  return fd;
}

}  // namespace tolo
