/*
 * Tests that a command is started only if it still leads to the executable that was verified. The
 * start tests install and expose a script, verify it in the test process, sometimes alter the
 * prefix, and then attempt the start in a forked child. The child's output and exit status tell
 * the outcomes apart: a started script prints its own line, while a refused start prints the error
 * and the state of SIGPIPE. The last test checks the command on its own, including launcher files
 * that name the executable in their text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/output.hpp"
#include "software/launch/exec_program.hpp"
#include "software/launch/launch_chain.hpp"
#include "software/support/exposed_prefix.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::ExposedPrefix;
using test::Scratch;

// Scripts and their SHA-256, computed with Python's hashlib.
constexpr std::string_view kVerified = "#!/bin/sh\necho \"verified $0\"\n";
// This digest goes into the manifest through expose, so it must be recomputed whenever the script
// above changes, or verification fails before the start is reached.
constexpr std::string_view kVerifiedDigest = "sha256:10ab802dd91f3c19e7914a79f720bcf5d94e40e148efd50ac5ced740092293e2";
// The file itself is present and matches its digest, but its interpreter is missing, so the
// failure comes from the exec call and not from a check before it.
constexpr std::string_view kNoInterpreter = "#!/nonexistent/interpreter\n";
constexpr std::string_view kNoInterpreterDigest =
    "sha256:bd444fec9dbeb3bd881334d8aefb84b9c889cded347bc74d1dbcd02151533287";

// Runs `body` in a child with standard output on a pipe; gives what it
// printed and its exit status.
std::pair<std::string, int> run_in_child(const std::function<void()>& body) {
  // Close-on-exec shuts both pipe ends in a started program. The copy made by dup2 on standard
  // output does not inherit the flag and stays open.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    // A successful exec never returns here. Status 99 thus means that the body came back, and
    // _exit ends the child without running the exit handlers it shares with the test process.
    body();
    ::_exit(99);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, without which the loop would never see the end of the
  // output. Reading comes before waiting, so a child that fills the pipe is not left blocked.
  std::string out;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Puts `content` at `relative` by a rename, as a switch or an install would.
void replace_file(const ExposedPrefix& prefix, std::string_view relative, std::string_view content) {
  // Writing elsewhere and renaming gives the target a new inode even when the bytes are the same,
  // which the replacement cases depend on.
  test::write_file(prefix.at("staged"), content, 0755);
  ASSERT_EQ(::rename(prefix.at("staged").c_str(), prefix.at(relative).c_str()), 0);
}

// Starts what `verified` describes, from a process that ignores SIGPIPE as
// the provider does; prints the refusal and whether SIGPIPE is ignored again.
void start(VerifiedExecutable verified, const std::string& command_path) {
  ::signal(SIGPIPE, SIG_IGN);
  LaunchProcess process{std::move(verified), command_path, {},
                        build_launch_environment("TOLO_CODING_AGENT_DIR", "/t", std::nullopt)};
  // Returns only when the start failed; on success this process has become the program.
  const ProtocolError error = exec_program(process, command_path);
  // A null new action makes sigaction report the current disposition without changing it.
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  write_stdout(fmt::format("{}|{}", error.message, now.sa_handler == SIG_IGN ? "ignored" : "other"));
}

// A script is started by the command path, which its interpreter reads:
// only while that path still leads to the file that was hashed.
TEST(Launch, AScriptStartsOnlyWhileTheCommandLeadsToTheFileThatWasHashed) {
  struct Case {
    const char* name;
    bool copied;  // bin/tolo a regular copy of the executable instead of a link
    std::function<void(const ExposedPrefix&)> change;  // between the verification and the start
    bool started;
  };
  const auto nothing = [](const ExposedPrefix&) {};
  // The replacements carry the very bytes that were hashed and are still refused, so a matching
  // digest alone is not enough: it must be the same file.
  const std::vector<Case> cases = {
      {"link", false, nothing, true},
      {"copy", true, nothing, true},
      {"executable replaced", false, [](const ExposedPrefix& p) { replace_file(p, "1.2.0/tolo/tolo", kVerified); },
       false},
      {"link switched to another version", false,
       [](const ExposedPrefix& p) {
         p.install("2.0.0", kVerified);
         ASSERT_EQ(::unlink(p.at("bin/tolo").c_str()), 0);
         ASSERT_EQ(::symlink(p.at("2.0.0/tolo/tolo").c_str(), p.at("bin/tolo").c_str()), 0);
       },
       false},
      {"copy replaced", true, [](const ExposedPrefix& p) { replace_file(p, "bin/tolo", kVerified); }, false},
      {"command removed", false, [](const ExposedPrefix& p) { ASSERT_EQ(::unlink(p.at("bin/tolo").c_str()), 0); },
       false},
  };
  for (const Case& c : cases) {
    ExposedPrefix prefix;
    prefix.install("1.2.0", kVerified);
    prefix.expose("1.2.0", kVerifiedDigest);
    if (c.copied) replace_file(prefix, "bin/tolo", kVerified);
    const std::string command = prefix.at("bin/tolo");
    // Verification has to come before the change, since the cases test what happens between it and
    // the start.
    auto verified = resolve_launch_chain(prefix.path(), "tolo", command);
    ASSERT_TRUE(verified.has_value()) << c.name << ": " << verified.error().message;
    c.change(prefix);
    // A started script prints the path it was run by, which must be the command path, and exits
    // with 0. A refusal gives the error, the restored SIGPIPE state and 99 from run_in_child.
    const auto expected =
        c.started ? std::pair<std::string, int>{"verified " + command + "\n", 0}
                  : std::pair<std::string, int>{command + " no longer names " + prefix.at("1.2.0/tolo/tolo") +
                                                    "; nothing has been started|ignored",
                                                99};
    EXPECT_EQ(run_in_child([&] { start(std::move(*verified), command); }), expected) << c.name;
  }
}

TEST(Launch, AFailedStartPutsTheDispositionBack) {
  ExposedPrefix prefix;
  prefix.install("1.2.0", kNoInterpreter);
  prefix.expose("1.2.0", kNoInterpreterDigest);
  auto verified = resolve_launch_chain(prefix.path(), "tolo", prefix.at("bin/tolo"));
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_EQ(run_in_child([&] { start(std::move(*verified), prefix.at("bin/tolo")); }),
            (std::pair<std::string, int>{
                prefix.at("bin/tolo") + " could not be started: No such file or directory|ignored", 99}));
}

TEST(Launch, TheExposedCommandMustStillLeadToTheExecutable) {
  Scratch dir;
  const std::string exe = dir.at("p/1.2.0/tolo/tolo");
  dir.write("p/1.2.0/tolo/tolo", test::kPayload, 0755);
  dir.symlink("../1.2.0/tolo/tolo", "p/bin/tolo");
  dir.write("p/bin/tolo.cmd", "@echo off\r\n\"" + exe + "\" %*\r\n");
  dir.write("p/bin/other.bat", "@echo off\r\nelsewhere %*\r\n");
  dir.fifo("p/bin/fifo.cmd");
  // The whole name is .cmd, so it is not taken for a launcher with that extension. It is compared
  // by digest instead and passes below without naming the executable.
  dir.write("p/bin/.cmd", test::kPayload);
  const std::string digest(test::kPayloadDigest);

  for (const char* accepted : {"p/bin/tolo", "p/bin/tolo.cmd", "p/bin/.cmd"})
    EXPECT_TRUE(verify_exposed_command(dir.at(accepted), exe, digest).has_value()) << accepted;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"p/bin/other.bat",
       dir.at("p/bin/other.bat") + " is a launcher that does not name " + exe + "; nothing has been started"},
      {"p/bin/fifo.cmd", dir.at("p/bin/fifo.cmd") + " could not be read: not a regular file"},
  };
  for (const auto& [path, message] : refused)
    EXPECT_TRUE(test::refused_with(verify_exposed_command(dir.at(path), exe, digest), ReasonCode::provider_unavailable,
                                   message))
        << path;
  // The same file that passed above is refused once another digest is expected.
  EXPECT_TRUE(test::refused_with(
      verify_exposed_command(dir.at("p/bin/.cmd"), exe, "sha256:" + std::string(64, '0')),
      ReasonCode::provider_unavailable,
      dir.at("p/bin/.cmd") + " is not the payload recorded at " + exe + "; nothing has been started"));
}

}  // namespace
}  // namespace tolo
