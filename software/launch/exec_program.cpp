#include "software/launch/exec_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unicode.hpp"

extern char** environ;

namespace tolo {

namespace {

// This process's environment with every pair of `changes` set over it.
std::vector<std::string> environment_block(const LaunchEnvironment& changes) {
  std::vector<std::string> block;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const EnvironmentPair& pair : changes) replaced = replaced || pair.name == name;
    if (!replaced) block.emplace_back(text);
  }
  for (const EnvironmentPair& pair : changes) block.push_back(fmt::format("{}={}", pair.name, pair.value));
  return block;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

LaunchEnvironment build_launch_environment(std::string_view home_variable, std::string_view target,
                                           std::optional<std::string_view> home) {
  LaunchEnvironment environment;
  environment.push_back(EnvironmentPair{home_variable, lossy_utf8(target)});
  if (home) environment.push_back(EnvironmentPair{"HOME", lossy_utf8(*home)});
  return environment;
}

ProtocolError exec_program(LaunchProcess& process, std::string_view program_path) {
  std::vector<std::string> argument_texts;
  argument_texts.reserve(process.arguments.size() + 1);
  argument_texts.push_back(process.argument0);
  for (const std::string& argument : process.arguments) argument_texts.push_back(argument);
  std::vector<std::string> environment_texts = environment_block(process.environment);
  std::vector<char*> argv = pointers_to(argument_texts);
  std::vector<char*> envp = pointers_to(environment_texts);
  const std::string program(program_path);

  // This process ignores SIGPIPE; the program starts as a shell would start it.
  struct sigaction previous {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(SIGPIPE, &default_action, &previous);

  // The held file is started itself, with the command path as argument 0:
  // whatever has been renamed into the path since it was hashed, the kernel
  // runs that file.
  ::execveat(process.executable.file.get(), "", argv.data(), envp.data(), AT_EMPTY_PATH);
  int err = errno;
  // A "#!" script's interpreter reads the script by name; through this
  // close-on-exec descriptor the kernel refuses (ENOENT) rather than hand it
  // "/dev/fd/N" as $0. A file of no format the kernel knows (ENOEXEC) is run
  // by /bin/sh, which reads it by name as well. Those are started by the
  // path, once a last look finds that it still leads to the held file.
  ProtocolResult<void> same;
  if (err == ENOENT || err == ENOEXEC) {
    same = confirm_same_file(program_path, process.executable);
    if (same) {
      ::execvpe(program.c_str(), argv.data(), envp.data());
      err = errno;
    }
  }

  ::sigaction(SIGPIPE, &previous, nullptr);
  if (!same) return std::move(same).error();
  ProtocolError error = ProtocolError::coded(ReasonCode::provider_unavailable,
                                             fmt::format("{} could not be started: {}", program_path, errno_text(err)));
  error.failed_call = {err};
  return error;
}

}  // namespace tolo
