#include "forward/changes/change_set.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "forward/admission/admission.hpp"
#include "forward/changes/change_rules.hpp"
#include "forward/changes/ledger.hpp"
#include "forward/readers/completed_ledger.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "forward/request/bound_plan_check.hpp"
#include "home/config_edit/owned_key_value.hpp"
#include "home/config_edit/path_extension.hpp"
#include "home/config_edit/structured_edit.hpp"
#include "home/instruction_region/region_text.hpp"
#include "home/written_fields/written_fields.hpp"
#include "provider-v3/src/plan/admission.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/path_text.hpp"
#include "backups/pool_location.hpp"
#include "backups/restore_source.hpp"
#include "home/provider_state/provider_state.hpp"
#include "platform/json/reader.hpp"
#include "setup-core/src/target_writes/structured_contributions.hpp"

namespace tolo::forward {

namespace {

// The owned keys of `path` as a set: none when the ledger does not name it.
std::optional<std::set<std::string_view>> owned_key_set(const OwnedKeys& ledger, std::string_view path) {
  auto found = ledger.find(std::string(path));
  if (found == ledger.end()) return std::nullopt;
  return std::set<std::string_view>(found->second.begin(), found->second.end());
}

Applied applied_from_bundle(const std::optional<ClaimedBundle>& claimed) {
  Applied applied;
  if (!claimed) return applied;
  const CheckedBundle& bundle = claimed->bundle;
  if (!bundle.passport.stable_id.empty()) applied.setup_id = bundle.passport.stable_id;
  if (!bundle.passport.version.empty()) applied.setup_version = bundle.passport.version;
  for (const auto& [path, file] : bundle.files) applied.written_paths.push_back(path);
  applied.bundle_format = claimed->claim.bundle_format;
  applied.bundle_digest = claimed->claim.bundle_digest;
  applied.artifact_digest = claimed->claim.artifact_digest;
  applied.component_refs = conversion_component_refs(bundle.manifest.conversion_report.entries);
  return applied;
}

}  // namespace

// What gets past a provider state lost: the install that wrote it, planned
// again with its bundle, which takes as its own every file that still holds
// what it put there and writes the state anew, then a forward remove.
ProtocolResult<std::string> lost_state_road(const HarnessDescriptor& descriptor, std::string_view target,
                                            const LostStateWriter* writer) {
  if (!writer)
    return fmt::format(
        "the forward install that wrote that record, planned again with the bundle it applied, takes back only each "
        "file that still holds exactly what that bundle puts there and writes the provider state anew, and a "
        "forward remove then takes out what it wrote: {}",
        TOLO_TRY(forward_install_then_remove_commands(
            descriptor, target, NamedBundle{},
            "the bundle that install applied, with <bundle-format>, <bundle-digest> and <artifact-digest> the ones "
            "its plan-operation was given")));
  const NamedBundle named = writer->bundle ? NamedBundle{writer->bundle->bundle_format, writer->bundle->bundle_digest,
                                                         writer->bundle->artifact_digest}
                                           : NamedBundle{};
  const bool whole = named.format && named.digest && named.artifact_digest;
  return fmt::format(
      "the forward {} planned again as an install with the bundle it applied takes back each file that still "
      "holds what it put there and writes the provider state anew, and a forward remove then takes out what it "
      "wrote: {}",
      writer->operation,
      TOLO_TRY(forward_install_then_remove_commands(
          descriptor, target, named,
          whole ? "the bundle of that digest"
                : "the bundle that operation applied, with <bundle-format>, <bundle-digest> and <artifact-digest> the "
                  "ones its plan-operation was given")));
}

ProtocolResult<ForwardChangeSet> derive_forward_changes(const HarnessDescriptor& descriptor,
                                                        std::string_view target_root, const EntryReader& read,
                                                        const LoadedProviderState& loaded,
                                                        const std::optional<ClaimedBundle>& bundle,
                                                        const std::vector<std::string>& recorded_written_paths,
                                                        const std::optional<OwnedKeys>& completed_ledger,
                                                        std::optional<TargetScope> scope,
                                                        const WrittenDigestSet& written,
                                                        bool written_paths_stand,
                                                        const MadeBeforeProof& made_before,
                                                        const LostStateWriter* lost_state,
                                                        const CreatedHosts& created_hosts,
                                                        bool writer_records_lost) {
  ForwardChangeSet set;
  const WrittenDigests& written_digests = written.files;
  const WrittenKeyDigests& written_key_digests = written.keys;
  const std::string ledger_path = join_path(descriptor.control_directory, kWrittenFieldsName);
  set.context.ledger_before = TOLO_TRY_PROTOCOL(read(ledger_path));
  // The state as the command read it: its file is observed for the
  // operation's records only where one is admitted (compute_forward_changes).
  const ProviderState* state = loaded.current_state();
  const bool state_absent = loaded.kind == LoadedProviderState::Kind::absent;

  OwnedKeys ledger;
  // What the kept entries beside the ledger keep for it: the user's values
  // the backup path wrote over, given back when their keys are withdrawn.
  WrittenFields kept;
  if (set.context.ledger_before.file) {
    std::optional<OwnedKeys> parsed = parse_ledger(set.context.ledger_before.content);
    if (!parsed) return plan_mismatch();
    ledger = std::move(*parsed);
    const Observation kept_file =
        TOLO_TRY_PROTOCOL(read(join_path(descriptor.control_directory, kKeptFieldsName)));
    if (kept_file.file)
      if (auto record = written_fields_with_kept(set.context.ledger_before.content, kept_file.content))
        kept = std::move(*record);
  }
  // The road named past a file whose keys nothing proves: the restore of
  // the backup that holds it from before this provider wrote into it, or,
  // where none does, the install of the bundle the state records, planned
  // again.
  // The bundle the state records as applied, which contributed what stands.
  // With the state lost, the bundle its writer's row keeps.
  const bool applied_bundle =
      bundle &&
      ((state && state->bundle_digest == bundle->claim.bundle_digest) ||
       (lost_state && lost_state->bundle && lost_state->bundle->bundle_digest == bundle->claim.bundle_digest));
  const auto unproven_host = [&](std::string_view path, std::string_view why) -> std::unexpected<ProtocolError> {
    if (auto location = locate_backup_pool(descriptor, target_root))
      if (auto slot = slot_before_provider_wrote(descriptor, location->pool.path, path))
        return std::unexpected(forward_plan_mismatch_error(fmt::format(
            "{} holds keys this provider wrote that no record names any more, {}; no effect was made; restore "
            "--target {} --backup {}, the most recent backup taken before this provider wrote into it, puts back "
            "what it held then",
            path, why, target_root, *slot)));
    // The state file lost, proven so or not: the user's step, then the
    // install planned again.
    if (lost_state || state_absent) {
      auto road = lost_state_road(descriptor, target_root, lost_state);
      if (!road) return std::unexpected(std::move(road).error());
      return std::unexpected(forward_plan_mismatch_error(fmt::format(
          "{} holds keys a forward install contributed whose values only the provider state file, lost since, "
          "recorded, {}; no effect was made; should what stands under them be the user's, once the user has taken "
          "those keys out of {}, keeping their values, the install below contributes to it anew; {}",
          path, why, path, *road)));
    }
    if (!forward_road_applies(state))
      return std::unexpected(forward_plan_mismatch_error(fmt::format(
          "{} holds keys this provider wrote that no record names any more, {}; no effect was made, and no backup "
          "holds it from before this provider wrote into it",
          path, why)));
    auto road = unproven_host_road(descriptor, target_root, 1, state);
    if (!road) return std::unexpected(std::move(road).error());
    return std::unexpected(forward_plan_mismatch_error(fmt::format(
        "{} holds keys a forward install contributed that no record names any more, {}; no effect was made; {}",
        path, why, *road)));
  };
  std::set<std::string, std::less<>> recorded(recorded_written_paths.begin(), recorded_written_paths.end());
  // The provider state lost beside a record that names keys (only an
  // install planned again gets this far then): each file the record names
  // is taken as written with nothing proving its keys, so that only one
  // holding exactly what this bundle's contribution makes is taken back.
  if (state_absent)
    for (const auto& [path, owned] : ledger) {
      recorded.insert(path);
      // A file that reads and holds none of those keys any more keeps
      // nothing of this provider's to prove.
      const Observation now = TOLO_TRY_PROTOCOL(read(path));
      if (now.file && merge_contribution(path, now.content, std::nullopt, {}) &&
          std::none_of(owned.begin(), owned.end(), [&](const std::string& key) {
            return owned_key_value_form(path, now.content, key).has_value();
          }))
        continue;
      kept[path].unproven = true;
    }
  set.context.ledger_before.content.clear();
  for (const auto& [path, owned] : ledger)
    if (!recorded.contains(path)) return plan_mismatch();
  // With the ledger lost or changed, a host the provider contributed keys to
  // would read as a file it wrote whole and be removed with everything the
  // user keeps in it; the ledger the store kept must agree path by path.
  if (completed_ledger)
    for (const std::string& path : recorded)
      if (owned_key_set(ledger, path) != owned_key_set(*completed_ledger, path)) {
        // No entry at all: the record was lost; recovery rebuilds it from the
        // store's record.
        if (ledger.empty())
          return refuse(ReasonCode::stale,
                        "the forward records show keys this provider owns in {}, but written-fields.json {}; the "
                        "record was lost: recover-operation --target {} --json rebuilds it from them, and the forward "
                        "change can then be planned again",
                        path, set.context.ledger_before.file ? "holds no entry" : "is absent", target_root);
        return refuse(ReasonCode::stale,
                      "{} has other owned keys in written-fields.json than the forward records show; the original "
                      "written-fields record is required",
                      path);
      }
  // Either ledger names every file the provider owns only keys of, so a
  // recorded path it does not name was written whole. With both lost, such a
  // file reads as written whole, and removing or rewriting it would take the
  // user's bytes with no backup to bring them back. A path whose name no
  // ledger may give keys to was written whole whatever is lost.
  const bool whole_files_known = set.context.ledger_before.file.has_value() || completed_ledger.has_value();
  std::map<std::string_view, const bundle::Contribution*> contributions;
  std::set<std::string, std::less<>> candidates = recorded;
  if (bundle) {
    for (const auto& [path, file] : bundle->bundle.files) candidates.insert(path);
    for (const bundle::BundleFile& file : bundle->bundle.manifest.files)
      if (file.contribution) contributions.emplace(file.path, &*file.contribution);
  }
  const UnrecordedWayOut way_out{target_root,
                                 std::none_of(ledger.begin(), ledger.end(),
                                              [](const auto& entry) { return only_forward_withdraws_keys(entry.first); }),
                                 !contributions.empty()};

  // What proves the values under a recorded file's owned keys as written.
  const auto proof = [&](const std::string& path) {
    WrittenValueProof proof{.written_paths_stand = written_paths_stand};
    if (const auto found = written_key_digests.find(path); found != written_key_digests.end())
      proof.key_digests = &found->second;
    if (const auto found = written_digests.find(path); found != written_digests.end())
      proof.file_digest = &found->second;
    return proof;
  };

  // A host nothing proves the keys of that holds, under each key this
  // provider wrote there, no value or one other than it wrote (the state
  // file's digest of each value; `contributed`, what the bundle's
  // contribution puts under its key, where the state keeps no digest of it):
  // those values are the user's, and the file is left as it stands.
  const auto holds_only_users_values = [&](const std::string& path, const Observation& current,
                                           const std::vector<std::string>& keys,
                                           const std::optional<std::string>& contributed) {
    if (!current.file) return false;
    const auto digests = written_key_digests.find(path);
    for (const std::string& key : keys) {
      const std::optional<std::string> now = owned_key_value_form(path, current.content, key);
      if (!now) continue;
      if (digests != written_key_digests.end())
        if (const auto written = digests->second.find(key); written != digests->second.end()) {
          if (written->second == sha256_prefixed_hex(*now)) return false;
          continue;
        }
      if (!contributed || *contributed == *now) return false;
    }
    return true;
  };
  // With the forward records of the operation that wrote the state lost, a
  // recorded file that holds a value under one of the keys the ledger gives
  // this provider there, and under each of them no value or one other than
  // the state file's digest says it wrote, is the user's, as above: the
  // records that would say otherwise are gone, and a forward change keeps
  // no backup of the user's values.
  const auto users_since_records_lost = [&](const std::string& path, const Observation& current,
                                            const std::vector<std::string>& keys) {
    return writer_records_lost && recorded.contains(path) && !kept.contains(path) && current.file &&
           std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& key) {
                         return owned_key_value_form(path, current.content, key).has_value();
                       }) &&
           holds_only_users_values(path, current, keys, std::nullopt);
  };
  // The keys the state file keeps a digest of for `path`.
  const auto keys_with_digests = [&](const std::string& path) {
    std::vector<std::string> keys;
    if (const auto found = written_key_digests.find(path); found != written_key_digests.end())
      for (const auto& [key, digest] : found->second) keys.push_back(key);
    return keys;
  };

  std::vector<UnprovenFile> unproven;
  for (const std::string& path : candidates) {
    if (!path_is_claimed(descriptor, path, scope)) return plan_mismatch();
    Observation current = TOLO_TRY_PROTOCOL(read(path));
    const DeclaredFile* declared = nullptr;
    if (bundle)
      if (auto found = bundle->bundle.files.find(path); found != bundle->bundle.files.end()) declared = &found->second;
    std::optional<std::vector<std::string>> keys;
    if (auto found = ledger.find(path); found != ledger.end()) keys = found->second;
    const bool is_recorded = recorded.contains(path);

    std::optional<DesiredFile> after;
    if (auto contribution = contributions.find(path); contribution != contributions.end()) {
      if (const auto entry = kept.find(path); entry != kept.end() && !entry->second.earlier_values.empty()) {
        std::vector<std::string> given;
        for (const auto& [key, value] : entry->second.earlier_values) given.push_back(key);
        return earlier_values_kept(path, given, target_root);
      }
      if (const auto entry = kept.find(path); is_recorded && entry != kept.end() && entry->second.unproven) {
        // Nothing proves the keys of this file: the contribution is taken as
        // this provider's only where the file holds exactly what it made.
        auto standing = contribution_standing(path, current, declared, *contribution->second, applied_bundle);
        if (!standing && declared) {
          const std::string& key = contribution->second->ownership_key;
          // Where the state keeps no digest of the value, what the bundle the
          // state records as applied puts under the key stands in for it.
          std::optional<std::string> contributed;
          if (applied_bundle && current.file)
            if (auto withdrawn = merge_contribution(path, current.content, std::nullopt, {key}))
              if (auto merged = merge_contribution(path, *withdrawn, ContributionDocument{declared->bytes, key}, {}))
                contributed = owned_key_value_form(path, *merged, key);
          if (holds_only_users_values(path, current, {key}, contributed)) {
            set.context.left_as_users.push_back(path);
            continue;
          }
        }
        if (!standing)
          return unproven_host(
              path, fmt::format("and it {}, so nothing proves which of its keys are this provider's",
                                fmt::format(fmt::runtime(applied_bundle ? "holds neither what this bundle's contribution of {0} makes "
                                                             "of the bytes it was planned against nor, under {0}, what "
                                                             "that contribution puts there"
                                                           : state_absent
                                                           ? "does not hold what this bundle's contribution of {0} "
                                                             "makes of the bytes it was planned against, and nothing "
                                                             "proves this is the bundle the lost provider state "
                                                             "recorded as applied"
                                                           : "does not hold what this bundle's contribution of {0} "
                                                             "makes of the bytes it was planned against, and this is "
                                                             "not the bundle the provider state records as applied"),
                                            contribution->second->ownership_key)));
        after = std::move(*standing);
      } else {
        auto image = forward_contributed_file(path, current, declared, *contribution->second, keys, is_recorded);
        if (!image && made_before) {
          auto made = contribution_already_made(path, current, declared, *contribution->second, keys, is_recorded);
          if (!made) made = owned_contribution_already_made(path, current, declared, *contribution->second, keys);
          if (made && TOLO_TRY_PROTOCOL(made_before())) image = std::move(*made);
        }
        after = TOLO_TRY(std::move(image));
        if (is_recorded && keys) {
          // Past a contribution over such a file, the forward remove that
          // leaves it as the user's.
          UnrecordedWayOut out = way_out;
          std::string remove;
          if (users_since_records_lost(path, current, *keys)) {
            remove = TOLO_TRY(forward_remove_commands(descriptor, target_root));
            out.records_lost_remove = remove;
          }
          TOLO_TRY(keep_users_values(path, current, after, *keys, proof(path), out, true));
        }
      }
      set.context.written_fields[path] = {contribution->second->ownership_key};
    } else if (declared && keys) {
      // A file nothing proves the keys of, declared whole: this provider's
      // whole file where it holds exactly the declared bytes.
      if (const auto entry = kept.find(path); is_recorded && entry != kept.end() && entry->second.unproven) {
        if (current.file && current.content != declared->bytes) {
          // Bytes other than the ones this provider wrote whole are the
          // user's: the state's digest of the file, or, where it keeps none,
          // the bytes the bundle the state records as applied declares.
          const auto written = written_digests.find(path);
          if (written != written_digests.end() ? written->second != sha256_prefixed_hex(current.content)
                                               : applied_bundle) {
            set.context.left_as_users.push_back(path);
            continue;
          }
        }
        if (!current.file || current.content != declared->bytes)
          return unproven_host(path, "and it does not hold the bytes this bundle declares for it, so nothing proves "
                                     "which of its keys are this provider's");
        after = TOLO_TRY(forward_owned_file(descriptor.instruction_file, path, current, declared, is_recorded, way_out));
      } else {
        return contribution_host_declared_whole(path, way_out);
      }
    } else if (keys) {
      const auto entry = kept.find(path);
      if (entry != kept.end() && entry->second.unproven) {
        if (const std::vector<std::string> digested = keys_with_digests(path);
            !digested.empty() && holds_only_users_values(path, current, digested, std::nullopt)) {
          set.context.left_as_users.push_back(path);
          continue;
        }
        return unproven_host(path, "so a forward change cannot tell them from the user's");
      }
      if (users_since_records_lost(path, current, *keys)) {
        set.context.left_as_users.push_back(path);
        continue;
      }
      const std::optional<OwnedFields> given_back =
          kept_for_withdrawal(kept, path, *keys, state && !forward_road_applies(state));
      after = TOLO_TRY(withdrawn_keys_file(path, current, *keys, given_back ? &*given_back : nullptr));
      // A host this provider made where no file stood, left holding exactly
      // what taking its keys out leaves of what it made, has nothing of the
      // user's: it goes whole, as it came.
      if (const auto made = created_hosts.find(path);
          after && made != created_hosts.end() && made->second == sha256_prefixed_hex(after->content()))
        after.reset();
      if (is_recorded) TOLO_TRY(keep_users_values(path, current, after, *keys, proof(path), way_out, false));
    } else if (is_recorded && current.file && !whole_files_known &&
               (records_keys_for(path) || contribution_parser_for_path(path))) {
      // A forward operation always leaves written-fields.json beside the
      // state it writes: that record was lost, and recovery rebuilds it.
      if (forward_road_applies(state))
        return refuse(ReasonCode::stale,
                      "{} is recorded as written, but neither written-fields.json nor the forward records show that "
                      "this provider wrote it whole, and a forward change keeps no backup of what it removes or "
                      "replaces, so no effect was made; the provider state was written by a forward operation, which "
                      "leaves written-fields.json beside it, so that record was lost: recover-operation --target {} "
                      "--json rebuilds it and names the road from there",
                      path, target_root);
      return refuse(ReasonCode::stale,
                    "{} is recorded as written, but neither written-fields.json nor the forward records show that "
                    "this provider wrote it whole, and a forward change keeps no backup of what it removes or "
                    "replaces, so no effect was made; the backup-path remove takes a backup first and can remove it: "
                    "run remove --target {}",
                    path, target_root);
    } else {
      after = TOLO_TRY(forward_owned_file(descriptor.instruction_file, path, current, declared, is_recorded, way_out));
      // The instruction file's region is the consumer's and comes through
      // every change; the text around it is the setup's, and it loses bytes
      // when that text is written over or taken out, or the file goes.
      const auto outside_region = [](std::string_view text) {
        std::optional<std::string> stripped = strip_instruction_region(text);
        return stripped ? std::move(*stripped) : std::string(text);
      };
      const bool drops_bytes =
          !after || (path == descriptor.instruction_file
                         ? outside_region(after->content()) != outside_region(current.content)
                         : after->content() != current.content);
      if (is_recorded && current.file && drops_bytes) {
        if (const auto written = written_digests.find(path); written != written_digests.end()) {
          if (written->second != sha256_prefixed_hex(current.content))
            return edited_written_file(path, !after, way_out);
        } else if (!written_paths_stand) {
          unproven.push_back(UnprovenFile{path, !after});
        }
      }
    }
    current.content.clear();
    set.changes.push_back(ForwardChange{path, std::move(current), std::move(after)});
  }
  if (!unproven.empty()) return unproven_written_files(unproven, way_out);
  // A host made where no file stood stays one this provider made while it
  // keeps contributing to it: an operation that finds it already there
  // carries the record on, or a later remove would leave what is left of it.
  for (const auto& [path, digest] : created_hosts)
    if (const auto owned = set.context.written_fields.find(path);
        owned != set.context.written_fields.end() && !owned->second.empty())
      set.context.created_hosts.emplace(path, digest);
  TOLO_TRY_PROTOCOL(validate_forward_changes(set.changes));
  set.context.applied = applied_from_bundle(bundle);
  // A file left as the user's is no longer one this provider wrote.
  std::erase_if(set.context.applied.written_paths, [&](const std::string& path) {
    return std::find(set.context.left_as_users.begin(), set.context.left_as_users.end(), path) !=
           set.context.left_as_users.end();
  });
  return set;
}

std::string left_as_users_effect(std::string_view path) {
  return fmt::format("leave {} as it stands: what it holds under the keys this provider wrote there is not what it "
                     "wrote, and records this provider kept of it were lost since, so it is the user's, and no "
                     "record names it as this provider's any more",
                     path);
}

ProtocolResult<std::string> whole_files_unproven_note(const HarnessDescriptor& descriptor, std::string_view target) {
  return fmt::format(
      "{} is missing, the one record that named them, and written-fields.json names no keys, as it stands both "
      "after an install that wrote only whole files and after the remove that took them out, and no forward records "
      "tell which came last, so nothing proves this provider wrote any file of the target, and no record names one "
      "as this provider's; should those files be gone, {}",
      join_path(target, descriptor.state_file), TOLO_TRY(lost_state_road(descriptor, target, nullptr)));
}

ProtocolResult<std::string> whole_files_unproven_effect(const HarnessDescriptor& descriptor,
                                                        std::string_view target) {
  return "leave as they stand the files any forward install wrote whole here: " +
         TOLO_TRY(whole_files_unproven_note(descriptor, target));
}

ProtocolResult<ForwardChangeSet> compute_forward_changes(const HarnessDescriptor& descriptor,
                                                         const ForwardStore& store,
                                                         const std::optional<ClaimedBundle>& bundle,
                                                         const LoadedProviderState& state,
                                                         const WrittenDigestSet& written,
                                                         const std::vector<std::string>& recorded_written_paths,
                                                         std::optional<TargetScope> scope,
                                                         const std::optional<DigestText>& written_identity,
                                                         const MadeBeforeProof& made_before,
                                                         const LostStateWriter* lost_state) {
  const CompletedRecord completed = TOLO_TRY_PROTOCOL(load_completed_record(store.database(), state));
  const EntryReader read = [&store](std::string_view path) { return observe_target_entry(store, path); };
  const ProviderState* recorded = state.current_state();
  ForwardChangeSet set = TOLO_TRY(derive_forward_changes(
      descriptor, store.root_path(), read, state, bundle, recorded_written_paths, completed.written_fields, scope,
      written, recorded && written_identity && *written_identity == recorded->target_identity_digest, made_before,
      lost_state, completed.created_hosts, TOLO_TRY_PROTOCOL(state_writer_records_lost(store.database(), state))));
  // What completion will write over, as it stands under the store's hold.
  set.context.state_before = TOLO_TRY_PROTOCOL(read(descriptor.state_file));
  set.context.state_before.content.clear();
  return set;
}

}  // namespace tolo::forward
