/*
 * Carries out the one change an admitted plan asks for, choosing the effect by visiting the plan's
 * kind. Each branch returns an EffectWrites, from which the caller decides what the new provider
 * state records and whether the target must be read again to measure it; setup facts are updated
 * through a shared reference. Instruction-region changes first compare the file with what the plan
 * observed, and a restore reads the slot chosen beforehand. An error returns at once with earlier
 * writes still standing, so the caller must already have a capture and a journal to undo them
 * from.
 */
#include "setup-core/src/apply/apply_effects.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "home/instruction_region/instruction_surface.hpp"
#include "home/native/native_file_set.hpp"
#include "home/native/native_snapshot.hpp"
#include "home/written_fields/declared_files.hpp"
#include "home/written_fields/target_files.hpp"
#include "home/written_fields/written_fields.hpp"
#include "setup-core/src/apply/exact_restore.hpp"
#include "setup-core/src/target_writes/predecessor_stamp.hpp"
#include "setup-core/src/target_writes/setup_payload.hpp"
#include "setup-core/src/target_writes/surviving_files.hpp"
#include "setup-core/src/target_writes/tree_replacement.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/durable_remove.hpp"
#include "storage/fs/link_check.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

namespace {

std::string instruction_file_path(const ResolvedTarget& target, const apply_kind::InstructionRegion& region) {
  return join_path(target.canonical_path, region.instruction_path);
}

// Falls back to the target's root when the path has no parent or an empty one, so callers have a
// directory to check or create.
std::string parent_or_root(const ResolvedTarget& target, const std::string& path) {
  std::optional<std::string> parent = parent_path(path);
  return parent && !parent->empty() ? *parent : target.canonical_path;
}

ProtocolResult<void> patch_instruction_region(const ResolvedTarget& target,
                                              const apply_kind::InstructionRegion& region) {
  // The caller makes the same check before it publishes the journal; repeating it here catches a
  // file that changed in between.
  TOLO_TRY(check_instruction_surface(target, region));
  const std::string path = instruction_file_path(target, region);
  const std::string parent = parent_or_root(target, path);
  // The link check must come before the directories are made and the file replaced: in the other
  // order a link could redirect those writes before it was refused.
  TOLO_TRY_PROTOCOL(check_path_without_symlinks(target.canonical_path, parent));
  if (auto made = create_directory_all(parent); !made)
    return std::unexpected(to_protocol_error(cannot_create_error(parent, made.error().value())));
  TOLO_TRY_PROTOCOL(replace_file_atomically(path, region.instruction_text));
  return {};
}

ProtocolResult<void> detach_instruction_region(const ResolvedTarget& target,
                                               const apply_kind::InstructionRegion& region) {
  const std::string current = TOLO_TRY(check_instruction_surface(target, region));
  // An absent file reads as empty text, so a detach that leaves nothing of an absent or empty file
  // ends here. The removal further down is therefore reached only for a file that held bytes.
  if (region.instruction_text == current) return {};
  const std::string path = instruction_file_path(target, region);
  TOLO_TRY_PROTOCOL(check_path_without_symlinks(target.canonical_path, parent_or_root(target, path)));
  if (!region.instruction_text.empty()) {
    TOLO_TRY_PROTOCOL(replace_file_atomically(path, region.instruction_text));
    return {};
  }
  // Empty remaining text removes the file instead of leaving an empty one. The caller's
  // carry_instruction_digest drops the file's recorded digest on the same condition, so the two
  // must stay in step.
  if (auto removed = remove_file_and_sync_parent(path); !removed)
    return std::unexpected(to_protocol_error(cannot_remove_error(path, removed.error().value())));
  return {};
}

// The written-fields record to go with a restore's written paths: the one
// the slot kept from before its change, or, for a slot written before that
// was kept, the present one without the paths no longer recorded as written
// (a path without a record would later be withdrawn whole).
ProtocolResult<void> restore_slot_written_fields(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                                 const SlotRecord& record, const std::vector<std::string>& written) {
  if (record.previous_written_fields)
    return restore_written_fields(descriptor, target, *record.previous_written_fields);
  WrittenFields fields = TOLO_TRY(read_written_fields(descriptor, target.canonical_path));
  const std::size_t before = fields.size();
  // With fields recorded for a, b and c and written paths a and c, only b is dropped. Erasing can
  // only shrink the record, so comparing sizes is enough to tell whether it needs writing again.
  std::erase_if(fields, [&](const auto& member) {
    return std::find(written.begin(), written.end(), member.first) == written.end();
  });
  if (fields.size() == before) return {};
  return restore_written_fields(descriptor, target, fields);
}

// A restore puts back the slot's content, the setup it recorded, and the
// provider's records of what it had written: the written paths and the
// written-fields record from before the slot's change. The payload also
// holds the user's own files that change overwrote; copied back, they stay
// the user's, so a later remove leaves them alone. A file nothing proves the
// ownership of is left as it is; when the restored paths name it, the record
// says so again, since what it holds is not what the slot's record describes.
ProtocolResult<EffectWrites> restore_from_slot(const HarnessDescriptor& descriptor, const EffectInputs& inputs,
                                               AppliedSetupFacts& facts) {
  const RestoreSource& source = *inputs.restore_source;
  const SlotRecord& record = source.record;
  facts.setup_stable_id = record.setup_id;
  facts.setup_definition_digest = record.setup_definition_digest;
  // Runs after the slot's own setup id and digest are set, so whatever it takes from the previous
  // provider state has the last word.
  if (record.previous_provider_state) take_setup_facts(facts, *record.previous_provider_state);

  EffectWrites writes;
  if (!record.native_snapshot) {
    TOLO_TRY(replace_tree_contents(descriptor, inputs.target, source.payload, inputs.recorded_written_paths,
                                   /*structured=*/false, &writes.left_in_place));
  } else {
    const std::string& root = inputs.target.canonical_path;
    // The captured set is discarded; the call is made for its refusal alone, so that a native home
    // that cannot be captured stops the restore before anything is written over it.
    TOLO_TRY(capture_native_file_set(descriptor, root, inputs.scope));
    std::string home = root;
    // A snapshot based on the parent is applied one level above the target: for a target at /h/x,
    // home becomes /h.
    if (record.native_snapshot->base_root == BaseRoot::parent) home = parent_or_root(inputs.target, root);
    TOLO_TRY_PROTOCOL(apply_native_snapshot(*record.native_snapshot, source.payload, home));
  }
  // A slot that kept no written paths yields an empty list. If it kept no written-fields record
  // either, the fallback in restore_slot_written_fields then drops every member of the present
  // one.
  writes.written_paths = record.previous_written_paths.value_or(std::vector<std::string>{});
  TOLO_TRY(restore_slot_written_fields(descriptor, inputs.target, record, writes.written_paths));
  // The unproven marks are added after the record is put back, since putting it back afterwards
  // could lose them. A left file outside the restored written paths gets no mark, but is still
  // reported in left_in_place.
  for (const std::string& path : writes.left_in_place)
    if (std::find(writes.written_paths.begin(), writes.written_paths.end(), path) != writes.written_paths.end())
      TOLO_TRY(record_written_fields(descriptor, inputs.target.canonical_path, path, unproven_fields()));
  return writes;
}

}  // namespace

ProtocolResult<std::string> check_instruction_surface(const ResolvedTarget& target,
                                                      const apply_kind::InstructionRegion& region) {
  const std::string path = instruction_file_path(target, region);
  struct stat st {};
  // Presence is looked at apart from the content because an absent file and an empty one both give
  // empty bytes and so the same digest; only this flag tells them apart in the comparison below.
  const bool present = stat_held_path(path, st, true) == 0;
  std::string bytes;
  if (auto read = read_bounded_regular_file(path, kInstructionFileMaxBytes)) {
    bytes = std::move(*read);
  } else if (!read.error().absent()) {
    ProtocolError error = instruction_reread_error(path, read.error().cause);
    if (!read.error().seen) error.failed_call = {read.error().err};
    return std::unexpected(std::move(error));
  }
  if (present != region.observed_present || sha256_prefixed_hex(bytes) != region.observed_digest)
    return refuse(ReasonCode::stale, "the instruction surface changed after the plan; no effect was made");
  return bytes;
}

ProtocolResult<EffectWrites> perform_apply_effect(const HarnessDescriptor& descriptor, const EffectInputs& inputs,
                                                  const ApplyKind& kind, AppliedSetupFacts& facts) {
  const std::string& root = inputs.target.canonical_path;
  // One overload per kind; a kind that no overload accepts fails to compile at std::visit instead
  // of being skipped at run time.
  struct Visitor {
    const HarnessDescriptor& d;
    const EffectInputs& in;
    AppliedSetupFacts& facts;
    const std::string& root;

    ProtocolResult<EffectWrites> operator()(const apply_kind::Backup&) const {
      if (in.previous_state) take_setup_facts(facts, *in.previous_state);
      // With target_untouched set, the caller reuses the digest measured before the effect,
      // provided the written paths equal those it was measured over.
      return EffectWrites{.written_paths = in.recorded_written_paths, .target_untouched = true};
    }
    ProtocolResult<EffectWrites> operator()(const apply_kind::Restore&) const {
      return restore_from_slot(d, in, facts);
    }
    ProtocolResult<EffectWrites> operator()(const apply_kind::Remove&) const {
      // Written paths stay empty, so the new state records none; files that could not be withdrawn
      // are reported only through left_in_place.
      return EffectWrites{.left_in_place = TOLO_TRY(withdraw_recorded_written_paths(d, root, in.recorded_written_paths))};
    }
    ProtocolResult<EffectWrites> operator()(const apply_kind::Reset&) const {
      // Works from the descriptor and the root, not from the recorded written paths, and leaves
      // none recorded.
      TOLO_TRY(remove_managed_native_entries(d, root));
      return EffectWrites{};
    }
    ProtocolResult<EffectWrites> operator()(const apply_kind::RemoveWithEndStates& k) const {
      // Returns no written paths either, though the bundle's files do count in the change's
      // footprint, so the caller captures what stands at them beforehand.
      return EffectWrites{.left_in_place = TOLO_TRY(set_written_modes(d, in.target, in.recorded_written_paths, k.bundle.files))};
    }
    ProtocolResult<EffectWrites> operator()(const apply_kind::SetupPayload& k) const {
      if (!k.setup) return refuse(ReasonCode::provider_unavailable, "setup {} has no payload", k.setup_name);
      // Checked before the tree is touched, so a payload refused here has changed nothing.
      TOLO_TRY(check_setup_payload(d, *k.setup));
      return EffectWrites{
          .written_paths = TOLO_TRY(replace_tree_contents(d, in.target, k.setup->home_path, in.recorded_written_paths,
                                                          /*structured=*/true)),
          .wrote_written_paths = true};
    }
    ProtocolResult<EffectWrites> operator()(const apply_kind::Adopt& k) const {
      TOLO_TRY(adopt_old_stamp(in.target.control_directory(), k.stamp_path));
      // The recorded paths are kept, but target_untouched is not set, so the identity is measured
      // again.
      return EffectWrites{.written_paths = in.recorded_written_paths};
    }
    ProtocolResult<EffectWrites> operator()(const apply_kind::Bundle& k) const {
      EffectWrites writes;
      // Fills writes.files along with the paths, which lets the caller compute the identity from
      // what was written once the files are seen in place, without reading them back.
      writes.written_paths =
          TOLO_TRY(write_declared_files(d, root, k.bundle.files, in.recorded_written_paths, &writes.files));
      writes.wrote_written_paths = true;
      return writes;
    }
    // A region change keeps the recorded files, and with them the setup
    // they came from: the plan names no setup, and the state must not lose it.
    ProtocolResult<EffectWrites> operator()(const apply_kind::PatchInstructionRegion& k) const {
      TOLO_TRY(patch_instruction_region(in.target, k));
      if (in.previous_state) take_setup_facts(facts, *in.previous_state);
      return EffectWrites{.written_paths = in.recorded_written_paths};
    }
    ProtocolResult<EffectWrites> operator()(const apply_kind::DetachInstructionRegion& k) const {
      TOLO_TRY(detach_instruction_region(in.target, k));
      if (in.previous_state) take_setup_facts(facts, *in.previous_state);
      // Both region changes leave wrote_written_paths false: the caller then keeps the earlier
      // digests and adjusts only the instruction file's.
      return EffectWrites{.written_paths = in.recorded_written_paths};
    }
  };
  return std::visit(Visitor{descriptor, inputs, facts, root}, kind);
}

}  // namespace tolo
