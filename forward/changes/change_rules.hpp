#pragma once
// Which paths a forward operation may touch, and what a whole-owned file or
// the instruction file becomes: its bytes and mode, or its removal. A
// whole-owned file is one the provider recorded writing; the instruction
// file holds the provider's region inside text that is otherwise the
// user's.

#include <map>
#include <optional>
#include <string_view>
#include <variant>

#include <string>
#include <vector>

#include "home/written_fields/declared_file_set.hpp"
#include "home/written_fields/written_fields.hpp"
#include "provider-v3/src/bundle/manifest.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "storage/fs/file_observation.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo::forward {

// True when `path` lies in the surface this provider owns for the scope:
// inside one of the scope's native namespaces (the global ones without a
// scoped declaration), outside the protected names, and neither the provider
// state file nor the control directory or anything beneath it. Bytewise.
bool path_is_claimed(const HarnessDescriptor& descriptor, std::string_view path, std::optional<TargetScope> scope);

// What gets a file of the user's past the forward rules, which write no
// backup of it: the target's path, whether the backup path may change the
// target (no contribution it cannot take back is recorded), and whether the
// bundle carries contributions, which the backup path refuses.
// A change made afresh under an unfinished forward operation names that
// operation (`unfinished_operation`), which keeps the backup path closed,
// and whether it has made no change yet, so that its cancellation takes it
// back (`cancellable`).
// With the forward records of the operation that wrote the provider state
// lost, `records_lost_remove` holds the forward remove written out whole,
// which leaves as the user's a file whose values under this provider's keys
// are all the user's.
struct UnrecordedWayOut {
  std::string_view target_root;
  bool backup_path_open = true;
  bool bundle_contributes = false;
  std::string_view unfinished_operation = {};
  bool cancellable = false;
  std::string_view records_lost_remove = {};
};

// A bundle that declares whole a file this provider holds contributed keys
// of: the stale mismatch refusal, then the path, why a forward change
// cannot write it, and the forward remove that opens the way (then the
// backup path, or, for a bundle that carries contributions, the file moved
// out of the target).
std::unexpected<ProtocolError> contribution_host_declared_whole(std::string_view path,
                                                                const UnrecordedWayOut& way_out);

// A file this provider recorded writing whole that no longer holds what it
// wrote (the user edited it) and that a forward change would remove
// (`removed`) or write over: the stale mismatch refusal, then the path, why
// a forward change cannot drop those bytes, and what takes a backup of them
// first: the same plan-operation without --recovery-mode forward, restore
// giving the file back; while `way_out` says the backup path is closed, or
// for a bundle that carries contributions, the user's file moved out of the
// target first.
std::unexpected<ProtocolError> edited_written_file(std::string_view path, bool removed,
                                                   const UnrecordedWayOut& way_out);

// A file at a recorded written path that nothing proves unchanged since
// this provider wrote it (the provider state keeps no digest of it, and the
// written paths no longer digest to the recorded target identity), which a
// forward change would remove or write over.
struct UnprovenFile {
  std::string_view path;
  bool removed = false;
};

// The same refusal for every such file at once, so that the way out it names
// (the same backup path, or all of them moved out first) gets past them all.
std::unexpected<ProtocolError> unproven_written_files(const std::vector<UnprovenFile>& files,
                                                      const UnrecordedWayOut& way_out);

// What proves the values under the keys this provider owns in a recorded
// file as the ones it wrote: the state's digest of each value
// (`key_digests`, none when it keeps none for the path), else the digest of
// the whole file as written (`file_digest`), else the written paths still
// digesting to the target identity the state records.
struct WrittenValueProof {
  const std::map<std::string, std::string, std::less<>>* key_digests = nullptr;
  const std::string* file_digest = nullptr;
  bool written_paths_stand = false;
};

// A file of keys this provider owns (`keys`) that a forward change turns
// from `current` into `after` (none: removed) must not lose a value of the
// user's: where a key's value (owned_key_value_form, so re-indenting counts
// for nothing) differs from what the proof shows this provider wrote, and
// `after` does not keep it as it is, the stale mismatch refusal, then the
// path, the keys, why, and what takes a backup of the file first: the same
// plan-operation without --recovery-mode forward, restore giving the file
// back; where `way_out` says the backup path is closed, or for a bundle that
// carries contributions, the keys taken out of the file by the user first
// (`contributes_here`: then a bundle planned against the file as it then
// stands); with `way_out.records_lost_remove`, for a contribution, also
// that forward remove, which leaves the file as the user's. Under an
// unfinished operation (`way_out.unfinished_operation`)
// the way out is the keys taken out by the user first, then the same plan
// applied again, which finishes the operation, or, where it has made no
// change yet, its cancellation. A key the proof says nothing of is refused
// likewise, naming what no longer proves it. A key the file no longer holds
// has no value to lose.
ProtocolResult<void> keep_users_values(std::string_view path, const Observation& current,
                                       const std::optional<DesiredFile>& after, const std::vector<std::string>& keys,
                                       const WrittenValueProof& proof, const UnrecordedWayOut& way_out,
                                       bool contributes_here);

// A value under the key an unfinished operation contributes to `path`
// (`key`, which the ledger does not record as this provider's yet) that is
// neither what the file held when the operation began nor what it writes
// there: the user's, set since. Refused as a fresh plan refuses a
// contribution to a key the file already holds: stale "{path} already
// contains unrecorded bytes; explicit adoption is required", then the key,
// why, and the way out while the operation stands
// (`way_out.unfinished_operation`): the key taken out by the user, then the
// same plan; or, where it has made no change yet, its cancellation.
std::unexpected<ProtocolError> users_value_under_added_key(std::string_view path, std::string_view key,
                                                           const UnrecordedWayOut& way_out);

// A contribution to a file whose keys the backup path took over from
// values of the user's that the kept entries hold to give back (`keys`): a
// forward change keeps only the keys and would lose them, so the stale
// mismatch refusal, then the path, the keys and the forward remove under
// `target_root` that gives them back first.
std::unexpected<ProtocolError> earlier_values_kept(std::string_view path, const std::vector<std::string>& keys,
                                                   std::string_view target_root);

// The image a whole-owned path, or the instruction file, must end with;
// none: the entry is removed.
//
// Another path: removal without a declared image; the declared bytes and
// mode otherwise, except that an existing file this provider did not record
// writing must already hold exactly those bytes: stale "{path} already
// contains unrecorded bytes; explicit adoption is required; {path} is the
// user's: this provider did not record writing it, and a forward change
// keeps no backup to give it back from; " and what works instead. That is
// the same plan-operation without --recovery-mode forward, which takes a
// backup and then merges the declared members into the file (a JSON object
// over a JSON object, as the backup path merges them) or replaces it whole,
// restore giving it back; while `way_out` says the backup path is closed, a
// forward remove first; for a bundle that carries contributions, which the
// backup path refuses, the user's file moved out of the target instead. For
// a file a contribution can edit, also a bundle contributing a key the file
// does not hold yet.
//
// The instruction file: the current text (empty when absent) and the
// declared one must be UTF-8 with well-formed markers (else the stale
// mismatch refusal, then the file, what is wrong with it and what mends
// it). The declared region is installed into the current text, the rest of
// it kept; an unrecorded file whose text outside its region is not blank
// must equal the declared text outside its region, white space at either
// end aside: else the mismatch refusal, then "; {path} is the user's: ..."
// and what works instead, as for another file replaced whole.
// Without a declared image the provider's region and its front matter are
// withdrawn, or the file is removed when it holds no region.
//
// A refusal of ownership is the stale mismatch refusal; an image beyond the
// engine's bounds is its recovery_required catch-all.
ProtocolResult<std::optional<DesiredFile>> forward_owned_file(std::string_view instruction_name, std::string_view path,
                                                              const Observation& current,
                                                              const DeclaredFile* declared, bool recorded,
                                                              const UnrecordedWayOut& way_out);

// The image of a contribution host: the file's recorded keys (`owned_keys`,
// none when the ledger does not name the path) withdrawn and the declared
// document's item put under the contribution's key, every other byte of the
// file kept. The claim must fit the path's parser and the current bytes, and
// a path written whole cannot become a host (stale mismatch). The engine
// keeps no backup to give a value of the user's back from, so a key the
// file already holds that the ledger does not record as ours is refused
// like an unrecorded whole file: stale "{path} already contains unrecorded
// bytes; explicit adoption is required", then the key and what works
// instead.
ProtocolResult<DesiredFile> forward_contributed_file(std::string_view path, const Observation& current,
                                                     const DeclaredFile* declared,
                                                     const bundle::Contribution& contribution,
                                                     const std::optional<std::vector<std::string>>& owned_keys,
                                                     bool recorded);

// A host the written-fields record enters as unproven (rebuilt after it was
// lost, with nothing left to say which keys are this provider's) that holds
// exactly what `contribution` made of the bytes it was planned against: its
// key taken out leaves bytes of the digest the contribution was planned
// against (for one planned against no file, the file holds nothing but what
// the contribution writes), and the contribution merged in again gives the
// file back byte for byte. Where the bundle is the one the provider state
// records as applied (`applied`), a file the user changed since is also
// taken when its item under the key is what the contribution puts there:
// every other top-level item taken out, it reads the same as with the
// contribution merged in afresh (a forward install refuses a key the file
// already holds, so that item is the one it added). The image is then the
// file as it stands, so that the same install records the key again for a
// forward remove to take out. None when anything differs: the key's value is
// then no proof of ownership.
std::optional<DesiredFile> contribution_standing(std::string_view path, const Observation& current,
                                                 const DeclaredFile* declared,
                                                 const bundle::Contribution& contribution, bool applied);

// The image forward_contributed_file gives for the file the contribution
// was planned against, where `current` is exactly that image: the
// contribution's key withdrawn from `current` (the way a forward remove
// withdraws it) gives the bytes it was planned against (no file for a host
// planned as absent), and the contribution put into those bytes gives
// `current` again, byte for byte and mode for mode. None otherwise. Only
// an operation that may already have made its change (its records lost)
// may take a host so proven as already changed.
std::optional<DesiredFile> contribution_already_made(std::string_view path, const Observation& current,
                                                     const DeclaredFile* declared,
                                                     const bundle::Contribution& contribution,
                                                     const std::optional<std::vector<std::string>>& owned_keys,
                                                     bool recorded);

// The same for a key the ledger records as this provider's (`owned_keys`),
// whose value the operation replaces: the host's bytes it was planned
// against held the earlier value, which nothing keeps, so the proof is that
// the file holds exactly what the contribution puts under the key (taken out
// and put in again, the file comes back byte for byte, its mode one the
// declared mode allows). The image is the file as it stands: nothing of it
// is dropped. None otherwise; only for an operation that may already have
// made its change.
std::optional<DesiredFile> owned_contribution_already_made(std::string_view path, const Observation& current,
                                                           const DeclaredFile* declared,
                                                           const bundle::Contribution& contribution,
                                                           const std::optional<std::vector<std::string>>& owned_keys);

// A ledger path that no contribution names any more: its keys withdrawn and
// the rest kept with the file's mode, or its removal when the file is gone.
// Where the kept entries beside the ledger say more of a JSON file (`kept`:
// the user's values the backup path wrote over, whether the file was the
// user's before), the keys are handed back as the backup-path remove hands
// them back: each earlier value put back in its place, and the file removed
// when nothing is left of one the provider created.
// What the kept entries beside the ledger say of `path` for a withdrawal of
// its `keys`: the entry, where it keeps more than the keys; where the backup
// path wrote the provider state the operation found (one that records a
// backup), and so the ledger those entries go with, the keys alone, which say
// the provider created the file, as the backup-path remove reads them; none
// otherwise.
std::optional<OwnedFields> kept_for_withdrawal(const WrittenFields& kept, std::string_view path,
                                               const std::vector<std::string>& keys, bool backup_path_wrote_state);

ProtocolResult<std::optional<DesiredFile>> withdrawn_keys_file(std::string_view path, const Observation& current,
                                                               const std::vector<std::string>& owned_keys,
                                                               const OwnedFields* kept = nullptr);

}  // namespace tolo::forward
