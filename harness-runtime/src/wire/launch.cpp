#include "harness-runtime/src/wire/launch.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "software/launch/exec_program.hpp"
#include "software/launch/exposure_repair.hpp"
#include "software/launch/launch_chain.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/records/records_errors.hpp"

namespace tolo {

ProtocolError run_launch(const HarnessDescriptor& descriptor, const request::Launch& request) {
  const std::string_view command = descriptor.release_catalog->command;
  // Joined from the prefix as typed, never canonicalised: it is argument 0.
  const std::string command_path = join_path(join_path(request.prefix, "bin"), command);
  // Looked for only once launch refuses: what puts the exposure right.
  const auto repair = [&] { return find_exposure_repair(*descriptor.release_catalog, request.target, request.prefix); };
  const auto unavailable = [](std::string message) {
    return ProtocolError::coded(ReasonCode::provider_unavailable, std::move(message));
  };

  struct stat st {};
  if (::stat(command_path.c_str(), &st) != 0) {
    const int err = errno;
    // A repair is found only where something of this provider's is left to
    // expose or finish: the prefix then holds the program, not exposed.
    auto refused = [&] {
      if (const std::optional<ExposureRepair> found = repair())
        return unavailable(fmt::format("{} is not exposed under {}: {}; {}", command, request.prefix, errno_text(err),
                                       found->text));
      return unavailable(fmt::format("{} is not installed under {}: {}; run software_install first", command,
                                     request.prefix, errno_text(err)));
    }();
    refused.failed_call = {err};
    return refused;
  }
  if (!S_ISREG(st.st_mode)) {
    const std::optional<ExposureRepair> found = repair();
    return unavailable(fmt::format("{} is not a regular file{}", command_path, found ? "; " + found->text : ""));
  }
  if ((st.st_mode & 0111) == 0) {
    const std::optional<ExposureRepair> found = repair();
    return unavailable(
        fmt::format("{} exists but this host cannot execute it{}", command_path, found ? "; " + found->text : ""));
  }

  auto verified = resolve_launch_chain(request.prefix, command, command_path, [&]() -> std::optional<std::string> {
    if (std::optional<ExposureRepair> found = repair()) return std::move(found->text);
    return std::nullopt;
  });
  if (!verified) return std::move(verified).error();
  LaunchProcess process{std::move(*verified), command_path, request.arguments,
                        build_launch_environment(descriptor.home_variable, request.target, std::nullopt)};
  // The program takes this process over: the last point at which a records
  // read that failed unseen as it ended can still be answered.
  if (auto unseen = take_unseen_records_failure()) return to_protocol_error(records_failure_error(*unseen));
  return exec_program(process, command_path);
}

}  // namespace tolo
