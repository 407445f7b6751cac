#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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
constexpr std::string_view kVerified = "#!/bin/sh\necho verified\n";
constexpr std::string_view kVerifiedDigest = "sha256:9c76ec33e2b9013ce136f3bf6750ce60f6a40def87b4a724c89c7d55af27b4f7";
constexpr std::string_view kNoInterpreter = "#!/nonexistent/interpreter\n";
constexpr std::string_view kNoInterpreterDigest =
    "sha256:bd444fec9dbeb3bd881334d8aefb84b9c889cded347bc74d1dbcd02151533287";

// The digest of a file as coreutils computes it.
std::string sha256sum(const std::string& path) {
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(("sha256sum " + path).c_str(), "r"), &::pclose);
  char hex[65] = {};
  EXPECT_EQ(std::fread(hex, 1, 64, pipe.get()), 64u);
  return "sha256:" + std::string(hex);
}

// Runs `body` in a child with standard output on a pipe; gives what it
// printed and its exit status.
std::pair<std::string, int> run_in_child(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    body();
    ::_exit(99);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Puts `content` at the executable's name by a rename, as a switch would.
void replace_executable(const ExposedPrefix& prefix, std::string_view content) {
  test::write_file(prefix.at("staged"), content, 0755);
  ASSERT_EQ(::rename(prefix.at("staged").c_str(), prefix.at("1.2.0/tolo/tolo").c_str()), 0);
}

void start(VerifiedExecutable verified, const std::string& command_path, std::vector<std::string> arguments) {
  LaunchProcess process{std::move(verified), command_path, std::move(arguments),
                        build_launch_environment("TOLO_CODING_AGENT_DIR", "/t", std::nullopt)};
  write_stdout(exec_program(process, command_path).message);
}

TEST(Launch, WhatStartsIsTheFileThatWasVerifiedEvenIfTheNameChangesAfterwards) {
  {
    // A script reaches its interpreter through the held descriptor.
    ExposedPrefix prefix;
    prefix.install("1.2.0", kVerified);
    prefix.expose("1.2.0", kVerifiedDigest);
    auto verified = resolve_launch_chain(prefix.path(), "tolo", prefix.at("bin/tolo"));
    ASSERT_TRUE(verified.has_value()) << verified.error().message;
    EXPECT_TRUE(verified->interpreted);
    replace_executable(prefix, "#!/bin/sh\necho swapped\n");
    EXPECT_EQ(run_in_child([&] { start(std::move(*verified), prefix.at("bin/tolo"), {}); }),
              (std::pair<std::string, int>{"verified\n", 0}));
  }
  {
    // A native program is started from the descriptor directly.
    ExposedPrefix prefix;
    prefix.install("1.2.0", test::read_file("/bin/echo"));
    prefix.expose("1.2.0", sha256sum(prefix.at("1.2.0/tolo/tolo")));
    auto verified = resolve_launch_chain(prefix.path(), "tolo", prefix.at("bin/tolo"));
    ASSERT_TRUE(verified.has_value()) << verified.error().message;
    EXPECT_FALSE(verified->interpreted);
    replace_executable(prefix, "#!/bin/sh\necho swapped\n");
    EXPECT_EQ(run_in_child([&] {
                start(std::move(*verified), prefix.at("bin/tolo"), {"-n", "a b", "--help"});
              }),
              (std::pair<std::string, int>{"a b --help", 0}));
  }
}

TEST(Launch, AFailedStartPutsTheDispositionAndTheDescriptorBack) {
  ExposedPrefix prefix;
  prefix.install("1.2.0", kNoInterpreter);
  prefix.expose("1.2.0", kNoInterpreterDigest);
  auto verified = resolve_launch_chain(prefix.path(), "tolo", prefix.at("bin/tolo"));
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  const auto [out, status] = run_in_child([&] {
    ::signal(SIGPIPE, SIG_IGN);
    const int fd = verified->file.get();
    LaunchProcess process{std::move(*verified), prefix.at("bin/tolo"), {}, {}};
    const ProtocolError error = exec_program(process, prefix.at("bin/tolo"));
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    write_stdout(fmt::format("{}|{}|{}", error.message, now.sa_handler == SIG_IGN ? "ignored" : "other",
                             (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? "cloexec" : "inherited"));
  });
  EXPECT_EQ(status, 99);
  EXPECT_EQ(out, prefix.at("bin/tolo") + " could not be started: No such file or directory|ignored|cloexec");
}

TEST(Launch, TheExposedCommandMustStillLeadToTheExecutable) {
  Scratch dir;
  const std::string exe = dir.at("p/1.2.0/tolo/tolo");
  dir.write("p/1.2.0/tolo/tolo", test::kPayload, 0755);
  dir.symlink("../1.2.0/tolo/tolo", "p/bin/tolo");
  dir.write("p/bin/tolo.cmd", "@echo off\r\n\"" + exe + "\" %*\r\n");
  dir.write("p/bin/other.bat", "@echo off\r\nelsewhere %*\r\n");
  dir.fifo("p/bin/fifo.cmd");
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
  EXPECT_TRUE(test::refused_with(
      verify_exposed_command(dir.at("p/bin/.cmd"), exe, "sha256:" + std::string(64, '0')),
      ReasonCode::provider_unavailable,
      dir.at("p/bin/.cmd") + " is not the payload recorded at " + exe + "; nothing has been started"));
}

}  // namespace
}  // namespace tolo
