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

// What is started: the verified executable, argument 0 (the exposed
// command's path), the further arguments unchanged and in order, and the
// variables set over the inherited environment.
struct LaunchProcess {
  VerifiedExecutable executable;
  std::string argument0;
  std::vector<std::string> arguments;
  LaunchEnvironment environment;
};

// Replaces the process with the held executable (execveat on its
// descriptor, so nothing found by name between the check and here is run),
// with SIGPIPE back at its default disposition. Returns only when that
// failed: "{program_path} could not be started: {system error}", after
// putting the disposition and the descriptor back as they were.
ProtocolError exec_program(LaunchProcess& process, std::string_view program_path);

}  // namespace tolo
