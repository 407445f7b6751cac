/*
 * Decides which open file a launch may start. The manifest is read beneath the prefix's "bin", the
 * executable it names is hashed beneath the same held prefix directory and compared with the
 * recorded digest, and the exposed command must then prove to be a link to that executable, a
 * launcher script naming it, or a copy of it. The result carries an open descriptor and not just a
 * path, so that the caller can start the very file that was checked. confirm_same_file serves a
 * caller that has to start by path after all. The callback for a way out is consulted only once
 * something has been refused.
 */
#include "software/launch/launch_chain.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/unicode.hpp"
#include "software/exposure/exposure_members.hpp"
#include "software/exposure/member_reads.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/prefix_paths.hpp"
#include "software/prefix/software_error.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {

namespace {

constexpr std::string_view kLaunchBin = "bin";
// A launcher script only names the executable; one this long is no launcher.
constexpr std::size_t kLauncherLimit = std::size_t{1} << 20;

// Refuses without the nothing_started mark. When verify_exposed_command fails this way,
// resolve_launch_chain hands the error on without asking for a way out.
template <class... Args>
std::unexpected<ProtocolError> unavailable(fmt::format_string<Args...> format, Args&&... args) {
  return refuse(ReasonCode::provider_unavailable, format, std::forward<Args>(args)...);
}

// The command no longer leads to the executable: "{what}; nothing has been
// started", marked so that what puts the exposure right is named after it.
std::unexpected<ProtocolError> not_started(std::string what) {
  ProtocolError error = ProtocolError::coded(ReasonCode::provider_unavailable,
                                             fmt::format("{}; nothing has been started", what));
  error.mark = FailureMark::nothing_started;
  return std::unexpected(std::move(error));
}

// What reading the manifest came to, short of a usable one.
enum class ManifestState { missing, unreadable, unusable, foreign_schema };

// Either `refused` is set, or `manifest` and `prefix` are filled and may be used. `schema` has a
// meaning only beside foreign_schema.
struct ManifestRead {
  std::optional<ManifestState> refused;
  std::uint32_t schema = 0;
  exposure::Manifest manifest;
  UniqueFd prefix;  // held, so the executable is read beneath the directory the manifest came from
};

// Goes from prefix to "bin" to manifest by descriptor. At each level something absent is told
// apart from something that cannot be read, since manifest_refusal words the two differently.
ManifestRead read_launch_manifest(std::string_view prefix, std::string_view command) {
  ManifestRead read;
  // Moves `read` out, so every call has to be returned at once and nothing may touch `read`
  // afterwards.
  auto refuse_as = [&](ManifestState state) {
    read.refused = state;
    return std::move(read);
  };
  // The command becomes part of a file name in "bin", so a name that is not plain is refused
  // before the file system is touched.
  if (!is_plain_name(command)) return refuse_as(ManifestState::unreadable);
  auto root = open_absolute_directory(prefix);
  if (!root) {
    struct stat st {};
    const std::string text(prefix);
    // Only a prefix that does not exist counts as missing. lstat does not follow the last
    // component, so a dangling link at the prefix still exists and is reported as unreadable, as
    // is a directory without permission.
    if (::lstat(text.c_str(), &st) != 0 && errno == ENOENT) return refuse_as(ManifestState::missing);
    return refuse_as(ManifestState::unreadable);
  }
  auto bin = open_entry_if_present(root->get(), kLaunchBin);
  if (!bin) return refuse_as(ManifestState::unreadable);
  if (!bin->has_value()) return refuse_as(ManifestState::missing);
  auto bytes =
      read_bounded_file_at((*bin)->get(), build_exposure_member_names(command).manifest(), kExposureManifestLimit);
  if (!bytes) return refuse_as(ManifestState::unreadable);
  if (!bytes->has_value()) return refuse_as(ManifestState::missing);

  auto manifest = exposure::deserialize_exposure_manifest(**bytes);
  if (!manifest) return refuse_as(ManifestState::unusable);
  if (manifest->schema_version != exposure::kManifestSchemaVersion) {
    // Stored before refuse_as moves `read` out, because manifest_refusal prints the number.
    read.schema = manifest->schema_version;
    return refuse_as(ManifestState::foreign_schema);
  }
  // The executable is joined onto the prefix: only a plain relative path
  // stays inside it. "/bin/sh" or "../x" would have launch hash and start a
  // file the installer never placed.
  if (!is_plain_relative_path(manifest->executable)) return refuse_as(ManifestState::unusable);
  read.manifest = std::move(*manifest);
  read.prefix = std::move(*root);
  return read;
}

// Requires `read.refused` to be set, as it is dereferenced unchecked.
ProtocolError manifest_refusal(const ManifestRead& read, std::string_view manifest_path,
                               const ManifestWayOut& way_out) {
  std::string message;
  switch (*read.refused) {
    case ManifestState::missing:
      message =
          fmt::format("{} is missing; the installed chain is unresolved. Nothing has been started.", manifest_path);
      break;
    case ManifestState::unreadable:
      message =
          fmt::format("{} exists and could not be read; the installed chain is unresolved. Nothing has been started.",
                      manifest_path);
      break;
    case ManifestState::unusable:
      message =
          fmt::format("{} is not a usable launch receipt; the installed chain is unresolved. Nothing has been started.",
                      manifest_path);
      break;
    case ManifestState::foreign_schema:
      message = fmt::format(
          "{} names schema {}, which this build does not verify; the installed chain is unresolved. Nothing has "
          "been started.",
          manifest_path, read.schema);
      break;
  }
  ProtocolError error = ProtocolError::coded(ReasonCode::provider_unavailable, std::move(message));
  // The callback may be empty or find no repair; the message then stands alone. Each message above
  // ends in a full stop, so the repair follows after a space as a sentence of its own.
  if (way_out)
    if (std::optional<std::string> repair = way_out()) error.set_way_out(Clause{fmt::format("{}.", *repair), " "});
  return error;
}

// A payload that could not be hashed, worded as a read of the file at `path`.
ProviderError payload_error(const PayloadFailure& failure, std::string_view path) {
  // An `err` of 0 is a failure without a system error behind it, such as a wrong file type, and
  // leaves the source empty.
  std::optional<std::string> source;
  if (failure.err != 0) source = errno_text(failure.err);
  switch (failure.fault) {
    case PayloadFault::open_failed:
      return ProviderError{ErrorCode::state_unavailable, fmt::format("cannot open {}", path), source};
    case PayloadFault::not_regular_file:
      return ProviderError{ErrorCode::state_unavailable, fmt::format("{} is not a regular file and is not read", path),
                           source};
    case PayloadFault::read_failed:
      return ProviderError{ErrorCode::state_unavailable, fmt::format("cannot read {}", path), source};
    // Both leave the switch for the shared observation limits error below, which does not name the
    // path.
    case PayloadFault::over_limit:
    case PayloadFault::changed:
      break;
  }
  ProviderError error = make_observation_limits_error();
  error.source = source;
  return error;
}

// The file at `path`, hashed within the payload bounds and still open. The
// last component is not followed: callers hash a path they found not to be
// a link.
Result<ObservedPayload> hash_file_at_path(std::string_view path) {
  // "/opt/x/bin/tool" is split into "/opt/x/bin" and "tool". A bare "tool" has an empty parent and
  // is looked up in the working directory. A path with no last name, such as "/", is refused as
  // not a regular file.
  const std::optional<std::string> parent = parent_path(path);
  const std::optional<std::string_view> name = file_name(path);
  if (!parent || !name) return std::unexpected(payload_error({PayloadFault::not_regular_file}, path));
  const std::string directory = parent->empty() ? std::string(".") : *parent;
  // With O_PATH the directory only has to be searchable, not readable.
  UniqueFd dir(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(payload_error({PayloadFault::open_failed, errno}, path));
  auto payload = hash_regular_payload(dir.get(), *name);
  if (!payload) return std::unexpected(payload_error(payload.error(), path));
  return std::move(*payload);
}

// Opened as a bounded read opens a file from outside: without blocking on a
// FIFO, never as the controlling terminal.
constexpr int kLauncherOpen = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// realpath allocates the text when given no buffer, hence the free. It fails when a component does
// not exist, so a dangling link gives none.
std::optional<std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// None covers every readlink failure, including a path that is no link (EINVAL).
// verify_exposed_command then goes on to the launcher and copy forms, where a path that cannot be
// opened is reported. readlink adds no terminator, so the length comes from its return value.
std::optional<std::string> read_link_target(const std::string& path) {
  std::string target(PATH_MAX + 1, '\0');
  const ssize_t got = ::readlink(path.c_str(), target.data(), target.size());
  if (got < 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(got));
  return target;
}

// The text after the last "." of the command's name, unless the name only
// begins with that ".".
std::string_view extension_of(std::string_view path) {
  // "tool.cmd" gives "cmd" and "a.b.bat" gives "bat", while ".cmd", "tool" and "tool." all give an
  // empty text.
  const std::optional<std::string_view> name = file_name(path);
  if (!name) return {};
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name->substr(dot + 1);
}

}  // namespace

// Builds the path that refusals show. The manifest itself is read through descriptors, not by this
// path.
std::string launch_manifest_path(std::string_view prefix, std::string_view command) {
  return join_path(join_path(prefix, kLaunchBin), build_exposure_member_names(command).manifest());
}

// The order matters: the executable must match the manifest before the command is compared with
// it, since the command is judged by the digest just computed. Any refusal on the way returns
// before a VerifiedExecutable is handed out.
ProtocolResult<VerifiedExecutable> resolve_launch_chain(std::string_view prefix, std::string_view command,
                                                        std::string_view command_path, const ManifestWayOut& way_out) {
  const std::string manifest_path = launch_manifest_path(prefix, command);
  ManifestRead read = read_launch_manifest(prefix, command);
  if (read.refused) return std::unexpected(manifest_refusal(read, manifest_path, way_out));
  const exposure::Manifest& manifest = read.manifest;

  // What puts the exposure right, after the refusal's own text.
  const auto with_way_out = [&](ProtocolError error, std::string_view separator) {
    // After "; " the repair continues the refusal's sentence and gets no full stop. After " " the
    // refusal has already ended in one, so the repair is closed as a sentence of its own.
    if (way_out)
      if (std::optional<std::string> repair = way_out())
        error.way_out = Clause{fmt::format("{}{}", *repair, separator == "; " ? "" : "."), std::string(separator)};
    return std::unexpected(std::move(error));
  };
  VerifiedExecutable verified;
  verified.path = join_path(prefix, manifest.executable);
  // Read beneath the held prefix, so renaming another directory to the prefix's path after the
  // manifest was read does not change which file is hashed. `verified.path` serves the messages
  // and the comparison with the command.
  auto payload = hash_regular_payload(read.prefix.get(), manifest.executable);
  if (!payload)
    return with_way_out(unavailable("{} names {} and it could not be read: {}", manifest_path, manifest.executable,
                                    payload_error(payload.error(), verified.path).display())
                            .error(),
                        "; ");
  if (payload->digest != manifest.executable_sha256)
    return with_way_out(unavailable("{} is not the {} this provider installed: recorded {}, found {}. Nothing has "
                                    "been started.",
                                    manifest.executable, manifest.version, manifest.executable_sha256, payload->digest)
                            .error(),
                        " ");
  auto exposed = verify_exposed_command(command_path, verified.path, payload->digest);
  if (!exposed) {
    // The command no longer leads to the executable (each such refusal ends
    // so; a failed read does not): what puts the exposure right is named.
    ProtocolError error = std::move(exposed).error();
    if (error.mark != FailureMark::nothing_started) return std::unexpected(std::move(error));
    return with_way_out(std::move(error), "; ");
  }
  // No descriptor means that the command is a link to the executable, so the executable's own
  // hashed file is the one to start. Otherwise it is the launcher or the copy, which is the file
  // found at the command's path.
  std::optional<UniqueFd> command_file = std::move(*exposed);
  verified.file = command_file ? std::move(*command_file) : std::move(payload->file);
  return verified;
}

// Tries the forms in a fixed order: a link is judged by where it leads, even when its name ends in
// ".cmd"; then a launcher by its extension; anything else has to be a copy. An empty optional on
// success stands for the link, a descriptor for the other two.
ProtocolResult<std::optional<UniqueFd>> verify_exposed_command(std::string_view command_path,
                                                               std::string_view executable_path,
                                                               std::string_view digest) {
  const std::string command(command_path);
  if (std::optional<std::string> target = read_link_target(command)) {
    std::string followed = *target;
    // A relative target counts from the link's directory, not from the working directory:
    // "../v/tool" in "/p/bin/tool" becomes "/p/bin/../v/tool", which realpath then reduces to
    // "/p/v/tool".
    if (!target->starts_with('/')) {
      const std::optional<std::string> parent = parent_path(command);
      followed = join_path(parent && !parent->empty() ? *parent : std::string("."), *target);
    }
    // Both sides are resolved, so a prefix that is itself reached through a link does not make the
    // paths differ. If either cannot be resolved, the command counts as no longer naming the
    // executable.
    const std::optional<std::string> executable = canonical_path(std::string(executable_path));
    const std::optional<std::string> linked = canonical_path(followed);
    if (executable && linked && paths_equal(*executable, *linked)) return std::optional<UniqueFd>{};
    return not_started(fmt::format("{} no longer names {}", command_path, executable_path));
  }

  const std::string_view extension = extension_of(command_path);
  if (extension == "cmd" || extension == "bat") {
    UniqueFd launcher(::open(command.c_str(), kLauncherOpen));
    if (!launcher) {
      const FileFailure failure = file_failure_from_errno(errno);
      return unavailable("{} could not be read: {}", command_path, failure.system_worded_cause());
    }
    auto text = read_bounded_open_file(launcher.get(), kLauncherLimit);
    if (!text) return unavailable("{} could not be read: {}", command_path, text.error().system_worded_cause());
    if (!is_valid_utf8(*text))
      return unavailable("{} could not be read: {}", command_path, "stream did not contain valid UTF-8");
    // The path is searched for as text, in the spelling joined from the prefix. A launcher that
    // names the same file through another spelling of the prefix is refused.
    if (text->find(executable_path) != std::string::npos) return std::optional<UniqueFd>(std::move(launcher));
    return not_started(fmt::format("{} is a launcher that does not name {}", command_path, executable_path));
  }

  // The copy is hashed in full, and its descriptor is returned still open, so the file that gets
  // started is the one whose digest matched.
  auto copied = hash_file_at_path(command_path);
  if (!copied) return unavailable("{} could not be read: {}", command_path, copied.error().display());
  if (copied->digest != digest)
    return not_started(fmt::format("{} is not the payload recorded at {}", command_path, executable_path));
  return std::optional<UniqueFd>(std::move(copied->file));
}

// Compares device and inode, not content, and needs `verified.file` to be open. It holds for each
// form: a link leads to the held executable, and a launcher or copy is the held file itself. A
// failing stat counts as a mismatch.
ProtocolResult<void> confirm_same_file(std::string_view command_path, const VerifiedExecutable& verified) {
  // stat follows every link on the way, as the kernel does when it starts
  // the command by this path.
  struct stat reached {};
  struct stat held {};
  if (::stat(std::string(command_path).c_str(), &reached) != 0 || ::fstat(verified.file.get(), &held) != 0 ||
      reached.st_dev != held.st_dev || reached.st_ino != held.st_ino)
    return not_started(fmt::format("{} no longer names {}", command_path, verified.path));
  return {};
}

}  // namespace tolo
