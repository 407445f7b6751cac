#include "home/native/native_file_set.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/unicode.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

const ProjectionProfileDeclaration* scoped_declaration(const HarnessDescriptor& d, std::optional<TargetScope> scope) {
  if (!scope) return nullptr;
  for (const auto& decl : d.scoped_profiles)
    if (decl.scope == scope) return &decl;
  return nullptr;
}

ProtocolError cannot_read(std::string_view path) {
  return to_protocol_error(ProviderError{ErrorCode::state_unavailable,
                                         fmt::format("cannot read {}", lossy_utf8(path)), std::nullopt});
}

}  // namespace

std::vector<std::string> managed_native_names(const HarnessDescriptor& d, std::optional<TargetScope> scope) {
  std::span<const std::string_view> names = d.native_namespaces;
  if (const auto* decl = scoped_declaration(d, scope)) names = decl->native_namespaces;
  return std::vector<std::string>(names.begin(), names.end());
}

NativeFileSet native_file_set(const HarnessDescriptor& d, std::optional<TargetScope> scope) {
  NativeFileSet set;
  const auto* decl = scoped_declaration(d, scope);
  set.identifier = decl ? decl->profile_id : d.global_profile_id;
  set.roots = managed_native_names(d, scope);
  set.excluded.emplace_back(d.control_directory);
  for (auto name : d.private_names) set.excluded.emplace_back(name);
  if (!scope) {
    // The complete-native entry: further product files that only a target
    // with no scope covers.
    for (auto name : d.complete_native_names) set.roots.emplace_back(name);
  }
  if (scope != TargetScope::user_root) {
    std::stable_sort(set.roots.begin(), set.roots.end());
    set.roots.erase(std::unique(set.roots.begin(), set.roots.end()), set.roots.end());
  }
  return set;
}

ProtocolResult<CapturedFileSet> capture_native_file_set(const HarnessDescriptor& d, std::string_view home,
                                                        std::optional<TargetScope> scope) {
  NativeFileSet set = native_file_set(d, scope);
  auto snapshot = TOLO_TRY_PROTOCOL(capture_native_snapshot(home, set.roots, set.excluded));
  return CapturedFileSet{std::string(home), std::move(snapshot)};
}

ProtocolResult<std::vector<std::string>> list_present_native_paths(const HarnessDescriptor& d, std::string_view home,
                                                                   std::optional<TargetScope> scope) {
  std::vector<std::string> present;
  std::vector<std::pair<std::string, std::string>> stack;  // (directory path, relative path)
  for (const auto& name : managed_native_names(d, scope)) {
    const std::string path = join_path(home, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(cannot_read(path));
    }
    if (!S_ISDIR(st.st_mode)) {
      present.push_back(name);
      continue;
    }
    stack.emplace_back(path, name);
    while (!stack.empty()) {
      auto [dir, rel] = std::move(stack.back());
      stack.pop_back();
      auto names = list_directory_names(dir);
      if (!names) {
        if (names.error().while_reading)
          return std::unexpected(to_protocol_error(ProviderError{
              ErrorCode::state_unavailable, fmt::format("cannot read an entry of {}", lossy_utf8(dir)), std::nullopt}));
        return std::unexpected(cannot_read(dir));
      }
      for (const auto& raw : *names) {
        const std::string entry_name = lossy_utf8(raw);
        if (is_staging_name(entry_name)) continue;
        const std::string entry_path = join_path(dir, raw);
        struct stat est {};
        if (::lstat(entry_path.c_str(), &est) != 0) return std::unexpected(cannot_read(entry_path));
        std::string entry_rel = rel + "/" + entry_name;
        if (S_ISDIR(est.st_mode))
          stack.emplace_back(entry_path, std::move(entry_rel));
        else
          present.push_back(std::move(entry_rel));
      }
    }
  }
  std::sort(present.begin(), present.end());
  return present;
}

}  // namespace tolo
