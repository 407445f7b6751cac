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
#include "storage/records/damage_proof.hpp"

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
    ProviderError error = cannot_read_file_error(shown, bytes.error());
    // A directory or a FIFO there is no state of this provider's, nor ever
    // will be: recovery moves it aside, as it does a link there.
    if (bytes.error().seen && (bytes.error().err == EISDIR || bytes.error().err == EINVAL))
      error.set_way_out(Clause{fmt::format("recover-operation --target {} --json moves it aside into the backup "
                                           "archive, and the command can then be run again",
                                           lossy_utf8(directory))});
    return fail(std::move(error));
  }

  // A repeated member keeps its last value, as any JSON object read into a
  // map would; the record is then decoded from that map.
  json::ReadOptions options{.max_bytes = kMaxProviderStateBytes, .max_depth = 128,
                            .duplicates = json::Duplicates::KeepLast};
  // Bytes read whole that are no state of this provider's prove the file
  // damaged: recovery keeps it in the backup archive and the target is
  // read as holding none, so every refusal of it names that way on.
  const auto damaged = [&](ProviderError error) {
    error.set_way_out(Clause{fmt::format("recover-operation --target {} --json moves it aside into the backup "
                                         "archive, and the command can then be run again",
                                         lossy_utf8(directory))});
    return fail(with_failure(std::move(error), unparsable_content()));
  };
  auto document = json::read(*bytes, options);
  if (!document)
    return damaged(ProviderError{ErrorCode::state_unavailable, fmt::format("{} does not parse as JSON", shown),
                                 document.error().display()});

  const json::Value* schema = document->find("state_schema");
  if (!schema || !schema->is_u64())
    return damaged(ProviderError{ErrorCode::state_unavailable, fmt::format("{} declares no state_schema", shown)});
  if (schema->as_u64() != kProviderStateSchema) return LoadedProviderState::other(schema->as_u64());

  auto state = decode_provider_state(*document);
  if (!state)
    return damaged(ProviderError{ErrorCode::state_unavailable,
                                 fmt::format("{} is schema {} but does not match it", shown, kProviderStateSchema),
                                 json::locate(*bytes, state.error()).display()});
  TOLO_TRY_VOID(check_provider_state_paths(*state, descriptor));
  // Digests an earlier build kept inside the file: anything that is not one
  // for a recorded written path is passed over.
  std::optional<WrittenDigestSet> kept_inside;
  const json::Value* files = document->find(kWrittenDigestsMember);
  const json::Value* keys = document->find(kWrittenKeyDigestsMember);
  if (files || keys) {
    const auto written = [&](const std::string& path) {
      return std::find(state->written_paths.begin(), state->written_paths.end(), path) != state->written_paths.end();
    };
    WrittenDigestSet kept;
    if (files) kept.files = *decode_written_digests(*files);
    if (keys) kept.keys = *decode_written_key_digests(*keys);
    std::erase_if(kept.files, [&](const auto& entry) { return !written(entry.first); });
    std::erase_if(kept.keys, [&](const auto& entry) { return !written(entry.first); });
    kept_inside = std::move(kept);
  }
  LoadedProviderState loaded = LoadedProviderState::current(std::move(*state));
  loaded.state_digest = sha256_prefixed_hex(*bytes);
  loaded.kept_inside = std::move(kept_inside);
  return loaded;
}

Result<WrittenDigestSet> read_written_digests(const HarnessDescriptor& descriptor, std::string_view directory,
                                              const LoadedProviderState& loaded) {
  if (!loaded.current_state()) return WrittenDigestSet{};
  if (loaded.kept_inside) return *loaded.kept_inside;
  WrittenDigestSet digests = TOLO_TRY(read_written_digests_record(descriptor, directory, loaded.state_digest));
  const std::vector<std::string>& written = loaded.state->written_paths;
  const auto unwritten = [&](const auto& entry) {
    return std::find(written.begin(), written.end(), entry.first) == written.end();
  };
  std::erase_if(digests.files, unwritten);
  std::erase_if(digests.keys, unwritten);
  return digests;
}

ProviderRecords::ProviderRecords(const HarnessDescriptor& descriptor, std::string_view directory)
    : descriptor_(descriptor), directory_(directory) {}

ProviderRecords::ProviderRecords(const HarnessDescriptor& descriptor, std::string_view directory,
                                 LoadedProviderState loaded)
    : descriptor_(descriptor), directory_(directory), state_(std::move(loaded)) {}

Result<const LoadedProviderState*> ProviderRecords::state() {
  if (!state_) state_ = read_provider_state(descriptor_, directory_);
  if (!*state_) return fail(state_->error());
  return &**state_;
}

Result<const WrittenDigestSet*> ProviderRecords::digests() {
  if (!digests_) {
    auto loaded = state();
    digests_ = loaded ? read_written_digests(descriptor_, directory_, **loaded)
                      : Result<WrittenDigestSet>(std::unexpected(std::move(loaded).error()));
  }
  if (!*digests_) return fail(digests_->error());
  return &**digests_;
}

Result<void> write_provider_state(const HarnessDescriptor& descriptor, const ProviderState& state,
                                  std::string_view directory, const WrittenDigestSet& digests) {
  auto bytes = canonical_json(encode_provider_state(state));
  if (!bytes) {
    ProviderError error{ErrorCode::state_unavailable, "cannot encode the provider state", bytes.error().display()};
    return fail(std::move(error));
  }
  TOLO_TRY_VOID(replace_storage_file_atomically(join_path(directory, written_digests_relative_path(descriptor)),
                                                encode_written_digests_record(*bytes, digests)));
  return replace_storage_file_atomically(join_path(directory, descriptor.state_file), *bytes);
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
