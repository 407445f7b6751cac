#pragma once
// Replacing this process with the verified executable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "software/launch/launch_chain.hpp"

namespace tolo {

// Variables set for the launched program over this process's environment.
struct EnvironmentPair {
  std::string_view name;
  std::string value;
};
using LaunchEnvironment = std::vector<EnvironmentPair>;

// `home_variable` (the agent's configuration home variable) set to the
// target text, and HOME only when a home is given. Values are the path
// texts as UTF-8, invalid sequences replaced.
LaunchEnvironment build_launch_environment(std::string_view home_variable, std::string_view target,
                                           std::optional<std::string_view> home);

// What is started: the exposed command, verified, with argument 0 (its
// path), the further arguments unchanged and in order, and the variables
// set over the inherited environment.
struct LaunchProcess {
  VerifiedExecutable executable;
  std::string argument0;
  std::vector<std::string> arguments;
  LaunchEnvironment environment;
};

// Replaces the process with the held file of `process.executable`, the one
// that was hashed, whatever `program_path` (the exposed command's path)
// leads to by then, with SIGPIPE back at its default disposition. A file
// the kernel will not start from that descriptor (a "#!" script, whose
// interpreter reads it by name, or a file of no format the kernel knows,
// which /bin/sh runs) is started by `program_path` instead, which holds a
// "/", so no search path is consulted, once confirm_same_file finds that
// the path still leads to the held file. Returns only when that failed:
// that refusal, or "{program_path} could not be started: {system error}",
// after putting the disposition back.
ProtocolError exec_program(LaunchProcess& process, std::string_view program_path);

}  // namespace tolo
