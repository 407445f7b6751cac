/*
 * Starts the running test program a second time under strace and returns the raw wait status of
 * the strace process, which killed_by_sigkill then interprets. Argument and environment strings
 * are all built before the fork, so the child has nothing left to do but execve, or _exit with 127
 * if that fails.
 */
#include "support/killed_run.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

extern char** environ;

namespace tolo::test {

namespace {
constexpr const char* kStrace = "/usr/bin/strace";

// The result points into `texts`, which must outlive it and stay unmodified; the final null marks
// the end for execve.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}
}  // namespace

bool strace_available() { return ::access(kStrace, X_OK) == 0; }

int run_self_killed_at(const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                       const std::string& syscall, int when) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_texts = environment;
  env_texts.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  // An inherited ASAN_OPTIONS is dropped so that it cannot compete with the entry added above.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).find("ASAN_OPTIONS=") != 0) env_texts.emplace_back(*e);
  std::vector<std::string> arg_texts = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync,renameat,renameat2",
                                        "-e", "inject=" + syscall + ":signal=KILL:when=" + std::to_string(when), self};
  arg_texts.insert(arg_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> env = pointers(env_texts);
  std::vector<char*> argv = pointers(arg_texts);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(kStrace, argv.data(), env.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

bool killed_by_sigkill(int status) {
  // SIGKILL is 9, so the second form is exit status 137.
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
         (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
}

}  // namespace tolo::test
