#include "home/provider_state/state_file.hpp"

#include <algorithm>

#include "model/backup_ref.hpp"
#include "home/provider_state/durable_path.hpp"
#include "platform/json/reader.hpp"
#include "platform/unicode.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

bool declares_namespace(std::string_view name, const HarnessDescriptor& d) {
  for (auto ns : d.native_namespaces)
    if (ns == name) return true;
  for (const auto& decl : d.scoped_profiles)
    for (auto ns : decl.native_namespaces)
      if (ns == name) return true;
  return false;
}

}  // namespace

bool within_declared_namespaces(std::string_view path, const HarnessDescriptor& d) {
  auto check = [&](std::string_view ns) { return path_at_or_below(path, ns); };
  for (auto ns : d.native_namespaces)
    if (check(ns)) return true;
  for (const auto& decl : d.scoped_profiles)
    for (auto ns : decl.native_namespaces)
      if (check(ns)) return true;
  return false;
}

Result<LoadedProviderState> read_provider_state(const HarnessDescriptor& descriptor, std::string_view directory) {
  const std::string path = join_path(directory, descriptor.state_file);
  const std::string shown = lossy_utf8(path);

  // The provider's own record: never read through a link, which could hand
  // it another target's state.
  auto bytes = read_link_free_file(path, kMaxProviderStateBytes);
  if (!bytes) {
    if (bytes.error().absent()) return LoadedProviderState::absent_file();
    if (bytes.error().err == ELOOP) return fail(storage_link_error(path));
    return fail(cannot_read_file_error(shown, bytes.error()));
  }

  // A repeated member keeps its last value, as any JSON object read into a
  // map would; the record is then decoded from that map.
  json::ReadOptions options{.max_bytes = kMaxProviderStateBytes, .max_depth = 128,
                            .duplicates = json::Duplicates::KeepLast};
  auto document = json::read(*bytes, options);
  if (!document)
    return fail(ProviderError{ErrorCode::state_unavailable, fmt::format("{} does not parse as JSON", shown),
                              document.error().display()});

  const json::Value* schema = document->find("state_schema");
  if (!schema || !schema->is_u64()) return fail(ErrorCode::state_unavailable, "{} declares no state_schema", shown);
  if (schema->as_u64() != kProviderStateSchema) return LoadedProviderState::other(schema->as_u64());

  auto state = decode_provider_state(*document);
  if (!state)
    return fail(ProviderError{ErrorCode::state_unavailable,
                              fmt::format("{} is schema {} but does not match it", shown, kProviderStateSchema),
                              json::locate(*bytes, state.error()).display()});
  TOLO_TRY_VOID(check_provider_state_paths(*state, descriptor));
  // Digests another build may not keep: anything that is not one for a
  // recorded written path is passed over.
  WrittenDigests digests;
  if (const json::Value* kept = document->find(kWrittenDigestsMember); kept && kept->is_object())
    for (const json::Member& member : kept->as_object())
      if (member.value.is_string() &&
          std::find(state->written_paths.begin(), state->written_paths.end(), member.key) != state->written_paths.end())
        digests[member.key] = member.value.as_string();
  WrittenKeyDigests key_digests;
  if (const json::Value* kept = document->find(kWrittenKeyDigestsMember); kept && kept->is_object())
    for (const json::Member& path : kept->as_object())
      if (path.value.is_object() && std::find(state->written_paths.begin(), state->written_paths.end(), path.key) !=
                                        state->written_paths.end())
        for (const json::Member& key : path.value.as_object())
          if (key.value.is_string()) key_digests[path.key][key.key] = key.value.as_string();
  LoadedProviderState loaded = LoadedProviderState::current(std::move(*state));
  loaded.written_digests = std::move(digests);
  loaded.written_key_digests = std::move(key_digests);
  return loaded;
}

json::Value encode_state_file(const ProviderState& state, const WrittenDigests& digests,
                              const WrittenKeyDigests& key_digests) {
  json::Value encoded = encode_provider_state(state);
  if (digests.empty() && key_digests.empty()) return encoded;
  json::Object object = std::move(encoded.as_object());
  if (!digests.empty()) {
    json::Object kept;
    for (const auto& [path, digest] : digests) kept.push(path, json::Value(digest));
    object.push(std::string(kWrittenDigestsMember), json::Value(std::move(kept)));
  }
  json::Object keys;
  for (const auto& [path, by_key] : key_digests) {
    if (by_key.empty()) continue;
    json::Object kept;
    for (const auto& [key, digest] : by_key) kept.push(key, json::Value(digest));
    keys.push(path, json::Value(std::move(kept)));
  }
  if (!keys.members.empty()) object.push(std::string(kWrittenKeyDigestsMember), json::Value(std::move(keys)));
  return json::Value(std::move(object));
}

Result<void> write_provider_state(const ProviderState& state, std::string_view directory,
                                  std::string_view state_file_name, const WrittenDigests& digests,
                                  const WrittenKeyDigests& key_digests) {
  auto bytes = canonical_json(encode_state_file(state, digests, key_digests));
  if (!bytes) {
    ProviderError error{ErrorCode::state_unavailable, "cannot encode the provider state", bytes.error().display()};
    return fail(std::move(error));
  }
  return replace_storage_file_atomically(join_path(directory, state_file_name), *bytes);
}

Result<void> check_provider_state_paths(const ProviderState& state, const HarnessDescriptor& descriptor) {
  for (const auto& path : state.written_paths) TOLO_TRY_VOID(check_durable_relative_path(path));
  for (const auto& name : state.native_ownership) TOLO_TRY_VOID(check_durable_relative_path(name));
  if (state.backup_ref) TOLO_TRY_VOID(parse_backup_slot_ref(*state.backup_ref));

  // The record comes from disk: a namespace the provider never declares (its
  // own control directory, the agent's credentials) or a written path outside
  // the owned namespaces would turn later removals and restores on files the
  // provider does not own.
  for (const auto& name : state.native_ownership)
    if (!declares_namespace(name, descriptor)) return fail(invalid_durable_path_error(name));
  for (const auto& path : state.written_paths) {
    bool owned = false;
    for (const auto& name : state.native_ownership) owned = owned || path_at_or_below(path, name);
    if (!owned) return fail(invalid_durable_path_error(path));
  }
  return {};
}

RecordedSetupPaths recorded_setup_paths(const LoadedProviderState& loaded) {
  RecordedSetupPaths out;
  if (const ProviderState* s = loaded.current_state()) {
    out.setup_stable_id = s->setup_stable_id;
    out.setup_definition_digest = s->setup_definition_digest;
    out.written_paths = s->written_paths;
  }
  return out;
}


}  // namespace tolo
