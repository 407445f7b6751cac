/*
 * Walks a setup's tree on disk with an explicit stack and turns each entry that is not a directory
 * into a path relative to the root. Only when the whole walk has succeeded are the paths sorted
 * and held against the descriptor's namespaces, so a listing failure is reported ahead of a file
 * outside the surface. The catalog overload supplies the setup's id and home path to the same
 * walk.
 */
#include "setup-core/src/target_writes/setup_payload.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "home/provider_state/durable_path.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

namespace {

// With no namespaces in the descriptor nothing matches, so a setup holding even one file is
// refused.
bool within_managed_surface(const HarnessDescriptor& descriptor, std::string_view path) {
  return std::any_of(descriptor.native_namespaces.begin(), descriptor.native_namespaces.end(),
                     [&](std::string_view name) { return path_at_or_below(path, name); });
}

}  // namespace

ProtocolResult<std::vector<std::string>> check_setup_payload(const HarnessDescriptor& descriptor,
                                                             std::string_view setup_id,
                                                             std::string_view payload_root) {
  std::vector<std::string> files;
  std::vector<std::string> pending{std::string(payload_root)};
  while (!pending.empty()) {
    // Moved out before the pop, since the pushes below may reallocate the stack while this name is
    // still in use.
    const std::string directory = std::move(pending.back());
    pending.pop_back();
    auto names = list_directory_names(directory, true);
    if (!names) {
      auto refused = refuse(ReasonCode::provider_unavailable, "cannot list {}: {}", lossy_utf8(directory),
                            names.error().failure.cause);
      if (!names.error().failure.seen) refused.error().failed_call = {names.error().failure.err, "listed"};
      return refused;
    }
    for (const auto& name : *names) {
      const std::string path = join_path(directory, name);
      struct stat st {};
      // An entry whose stat fails, such as a dangling link, falls through and is kept as a file,
      // so its path must still lie within the surface.
      if (stat_held_path(path, st, true) == 0 && S_ISDIR(st.st_mode)) {
        pending.push_back(path);
        continue;
      }
      auto below = strip_path_prefix(path, payload_root);
      if (!below || below->empty())
        return refuse(ReasonCode::provider_unavailable, "{} escaped the setup payload", lossy_utf8(path));
      std::string relative = join_components(*below);
      // Tested before the path is kept, because the surface refusal below prints it without
      // lossy_utf8.
      if (!is_valid_utf8(relative))
        return refuse(ReasonCode::provider_unavailable, "{} is not representable as a path", lossy_utf8(path));
      std::replace(relative.begin(), relative.end(), '\\', '/');
      files.push_back(std::move(relative));
    }
  }
  // The stack visits the directory pushed last first; sorting makes both the result and the path
  // refused first independent of that order.
  std::sort(files.begin(), files.end());
  for (const auto& path : files)
    if (!within_managed_surface(descriptor, path))
      return refuse(ReasonCode::unsupported_native_surface, "setup {} writes {}, which is outside the surface {} owns",
                    setup_id, path, descriptor.provider_id);
  return files;
}

ProtocolResult<std::vector<std::string>> check_setup_payload(const HarnessDescriptor& descriptor,
                                                             const CatalogSetup& setup) {
  return check_setup_payload(descriptor, setup.id(), setup.home_path);
}

}  // namespace tolo
