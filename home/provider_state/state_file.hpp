#pragma once
// Reading and writing the provider state file, and the checks a record read
// from disk must pass before anything acts on it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "home/provider_state/provider_state.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The largest state file this build reads. The forward engine writes the
// state file as one of its desired files, which are bounded the same way, so
// no state file of this provider is ever larger.
inline constexpr std::size_t kMaxProviderStateBytes = 33'554'432;

// The digest of each file at a recorded written path as this provider wrote
// it, path -> digest text, kept in the state file beside the record's own
// members under kWrittenDigestsMember. A file written by a build that kept
// none, or a path it names no digest for, proves nothing either way.
using WrittenDigests = std::map<std::string, std::string, std::less<>>;
inline constexpr std::string_view kWrittenDigestsMember = "written_file_digests";

// The digest of each value this provider wrote under a key it owns in a
// shared file, path -> key -> digest text (owned_key_value_digest, which a
// re-indented file does not change), kept under kWrittenKeyDigestsMember.
// A file written by a build that kept none, or a key it names no digest for,
// proves nothing either way: the file's digest, else the target identity,
// stands in for it.
using WrittenKeyDigests = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;
inline constexpr std::string_view kWrittenKeyDigestsMember = "written_key_digests";

// What a read of the state file found: no file, a record of the current
// schema that passed every check, or a file of another schema (its number).
struct LoadedProviderState {
  enum class Kind : std::uint8_t { absent, current, other_schema };
  Kind kind = Kind::absent;
  std::optional<ProviderState> state;  // set exactly when current
  std::uint64_t schema = 0;            // the declared schema unless absent
  WrittenDigests written_digests;      // of the written paths; empty when the file keeps none
  WrittenKeyDigests written_key_digests;  // of the owned keys of written paths; empty likewise

  static LoadedProviderState absent_file() { return {}; }
  static LoadedProviderState current(ProviderState s) { return {Kind::current, std::move(s), kProviderStateSchema}; }
  static LoadedProviderState other(std::uint64_t n) { return {Kind::other_schema, std::nullopt, n}; }
  const ProviderState* current_state() const { return state ? &*state : nullptr; }
};

// Reads the descriptor's state file in `directory` (a regular file of at most
// kMaxProviderStateBytes). Absent when the file does not exist; otherwise,
// all with code state_unavailable: "cannot read {}: {cause}", "{} does not parse as
// JSON", "{} declares no state_schema", "{} is schema 4 but does not match
// it"; then the refusals of `check_provider_state_paths`. The file is
// reached without following a link at any component; a link is
// storage_link_error. Callers pass the canonical target path.
Result<LoadedProviderState> read_provider_state(const HarnessDescriptor& descriptor, std::string_view directory);

// Replaces the state file in `directory` with the canonical JSON of the
// record, with `digests` and `key_digests` when there are any, atomically;
// the previous file stays on any failure.
Result<void> write_provider_state(const ProviderState& state, std::string_view directory,
                                  std::string_view state_file_name, const WrittenDigests& digests = {},
                                  const WrittenKeyDigests& key_digests = {});

// The state file's JSON object: the record's members, then the digests of
// files and of keys, each when there are any.
json::Value encode_state_file(const ProviderState& state, const WrittenDigests& digests,
                              const WrittenKeyDigests& key_digests = {});

// Every written path, then every owned namespace, through
// `check_durable_relative_path`; then `backup_ref` as a slot reference. A
// record read from disk is outside input, so two further rules keep it within
// the provider's surface: every owned namespace must be one the descriptor
// declares, and every written path must be an owned namespace or lie beneath
// one. Either refusal is "invalid relative path in a durable record".
Result<void> check_provider_state_paths(const ProviderState& state, const HarnessDescriptor& descriptor);

// True when `path` equals or lies beneath a namespace the descriptor declares
// (globally or for a scope). Also used for paths that other records carry
// over from a state file.
bool within_declared_namespaces(std::string_view path, const HarnessDescriptor& descriptor);

// The setup a target records, for the apply of a configuration plan: the
// current record's setup id, definition digest and written paths; none, none
// and nothing for an absent state or one of another schema.
struct RecordedSetupPaths {
  std::optional<std::string> setup_stable_id;
  std::optional<std::string> setup_definition_digest;
  std::vector<std::string> written_paths;
};
RecordedSetupPaths recorded_setup_paths(const LoadedProviderState& state);

}  // namespace tolo
