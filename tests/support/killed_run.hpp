#pragma once
// Crash tests: this test program runs again as a child under strace, which
// kills it with SIGKILL at a chosen system call, so a test can check what a
// write interrupted at that point leaves on disk.

#include <string>
#include <vector>

namespace tolo::test {

// Whether strace is installed; crash tests skip without it.
bool strace_available();

// Runs this program again under strace with `environment` ("NAME=value")
// added to the current environment (with ASan's leak check off, since the
// child never exits normally) and `arguments` after the program's path. The
// child is killed on entering the `when`th call of `syscall`, counted over
// fsync, renameat and renameat2 ("renameat,renameat2" counts both renames).
// Gives the wait status.
int run_self_killed_at(const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                       const std::string& syscall, int when);

// The child died of the SIGKILL: strace re-raises the tracee's signal or
// exits with 128 + the signal.
bool killed_by_sigkill(int status);

}  // namespace tolo::test
