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
#include "home/provider_state/written_digests.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The largest state file this build reads. The forward engine writes the
// state file as one of its desired files, which are bounded the same way, so
// no state file of this provider is ever larger.
inline constexpr std::size_t kMaxProviderStateBytes = 33'554'432;

// What a read of the state file found: no file, a record of the current
// schema that passed every check, or a file of another schema (its number).
// The digests of what the provider wrote are not read with it: the commands
// that decide by them read them with read_written_digests.
struct LoadedProviderState {
  enum class Kind : std::uint8_t { absent, current, other_schema };
  Kind kind = Kind::absent;
  std::optional<ProviderState> state;  // set exactly when current
  std::uint64_t schema = 0;            // the declared schema unless absent
  // When current: the digest of the file's bytes, which the digest record
  // written with them names.
  std::string state_digest;
  // When current and an earlier build kept the digests inside the file:
  // those of the written paths (anything else there passed over).
  std::optional<WrittenDigestSet> kept_inside;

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

// The digests that prove what this provider wrote for the state `loaded`
// read from `directory`: those an earlier build kept inside the file, else
// the digest record's for exactly that file (read_written_digests_record,
// its refusals included); none for an absent state or one of another
// schema.
Result<WrittenDigestSet> read_written_digests(const HarnessDescriptor& descriptor, std::string_view directory,
                                              const LoadedProviderState& loaded);

// The provider state file of one target and the digests of what it wrote,
// each read at most once by the command that holds this, when first asked
// for (read_provider_state, read_written_digests), and handed down to what
// decides by them: no command reads either record twice.
class ProviderRecords {
 public:
  ProviderRecords(const HarnessDescriptor& descriptor, std::string_view directory);
  // A state the command has already read, by its own rules.
  ProviderRecords(const HarnessDescriptor& descriptor, std::string_view directory, LoadedProviderState loaded);
  ProviderRecords(const ProviderRecords&) = delete;
  ProviderRecords& operator=(const ProviderRecords&) = delete;

  // Valid while this lives.
  Result<const LoadedProviderState*> state();
  // Those of the state read; the state's refusal when it was refused.
  Result<const WrittenDigestSet*> digests();

 private:
  const HarnessDescriptor& descriptor_;
  std::string directory_;
  std::optional<Result<LoadedProviderState>> state_;
  std::optional<Result<WrittenDigestSet>> digests_;
};

// Replaces the state file in `directory` with the canonical JSON of the
// record, atomically, the digest record naming those bytes with `digests`
// (none: it proves nothing) put in place first; either stays as it was on
// a failure of its own write. A crash between the two leaves a record that
// goes with another state file, which proves nothing.
Result<void> write_provider_state(const HarnessDescriptor& descriptor, const ProviderState& state,
                                  std::string_view directory, const WrittenDigestSet& digests = {});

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
