#include "harness-runtime/src/wire/launch.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "software/launch/exec_program.hpp"
#include "software/launch/launch_chain.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

ProtocolError run_launch(const HarnessDescriptor& descriptor, const request::Launch& request) {
  const std::string_view command = descriptor.release_catalog->command;
  // Joined from the prefix as typed, never canonicalised: it is argument 0.
  const std::string command_path = join_path(join_path(request.prefix, "bin"), command);

  struct stat st {};
  if (::stat(command_path.c_str(), &st) != 0)
    return ProtocolError::coded(ReasonCode::provider_unavailable,
                                fmt::format("{} is not installed under {}: {}; run software_install first", command,
                                            request.prefix, errno_text(errno)));
  if (!S_ISREG(st.st_mode))
    return ProtocolError::coded(ReasonCode::provider_unavailable,
                                fmt::format("{} is not a regular file", command_path));
  if ((st.st_mode & 0111) == 0)
    return ProtocolError::coded(ReasonCode::provider_unavailable,
                                fmt::format("{} exists but this host cannot execute it", command_path));

  auto verified = resolve_launch_chain(request.prefix, command, command_path);
  if (!verified) return std::move(verified).error();
  LaunchProcess process{std::move(*verified), command_path, request.arguments,
                        build_launch_environment(descriptor.home_variable, request.target, std::nullopt)};
  return exec_program(process, command_path);
}

}  // namespace tolo
