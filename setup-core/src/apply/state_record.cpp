#include "setup-core/src/apply/state_record.hpp"

#include "home/config_edit/owned_key_value.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/written_fields.hpp"
#include "home/written_fields/target_files.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "provider-v3/src/info/projection_profile.hpp"
#include "provider-v3/src/plan/plan_member.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

ProtocolResult<ProviderState> build_provider_state(const HarnessDescriptor& d, std::string_view target,
                                                   const ApplyContext& context,
                                                   const std::string& target_precondition_digest,
                                                   const std::string& target_identity_digest,
                                                   const AppliedSetupFacts& facts, const ProviderState* previous) {
  auto build_digest = TOLO_TRY(compute_provider_build_digest(d));
  std::optional<std::string> release_digest;
  if (const json::Value* v = context.plan.find("provider_release_digest"); v && v->is_string())
    release_digest = v->as_string();
  auto profile = TOLO_TRY(select_projection_profile(d, context.scope));
  auto operation_id = TOLO_TRY(require_plan_string(context.plan, "operation_id"));

  ProviderState s;
  s.state_schema = kProviderStateSchema;
  s.protocol_version = 3;
  s.provider_id = d.provider_id;
  s.provider_version = d.version;
  s.provider_build_digest = std::move(build_digest);
  s.provider_release_digest = std::move(release_digest);
  s.harness_id = d.harness_id;
  s.canonical_target = lossy_utf8(target);
  s.target_identity_digest = target_identity_digest;
  give_setup_facts(s, facts);
  s.projection_profile_digest = std::move(profile.digest);
  s.provider_plan_digest = context.plan_digest;
  s.operation_id = std::move(operation_id);
  s.target_precondition_digest = target_precondition_digest;
  s.native_ownership = scope_native_namespaces(d, context.scope);
  s.written_paths = facts.written_paths;
  s.backup_ref = std::nullopt;
  if (previous) s.previous_verified_identity = previous->target_identity_digest;
  s.drift_state = DriftState::clean;
  return s;
}

ProtocolResult<void> record_provider_state_after_apply(const HarnessDescriptor& d, std::string_view target,
                                                       const ApplyContext& context,
                                                       const std::string& target_precondition_digest,
                                                       const std::string& target_identity_digest,
                                                       const std::string& backup_ref, const AppliedSetupFacts& facts,
                                                       const ProviderState* previous, const WrittenDigestSet* kept,
                                                       const DigestedFiles* known) {
  auto state = TOLO_TRY(build_provider_state(d, target, context, target_precondition_digest, target_identity_digest,
                                             facts, previous));
  state.backup_ref = backup_ref;
  // What each written file holds as written, so that a later forward
  // change, which keeps no backup, can tell the user's edits from it. A path
  // that does not read as a file gets no digest. The same for the value
  // under each key the written-fields record says this provider owns in a
  // file, so that an edit of the user's to another key of it counts for
  // nothing; a record that does not read keeps none.
  // Where the change wrote none of the files, they keep the digests they
  // had (`kept`).
  WrittenDigestSet digests;
  std::optional<WrittenFields> fields;
  if (!kept)
    if (auto read = read_written_fields(d, target)) fields = std::move(*read);
  for (const std::string& path : state.written_paths) {
    if (kept) {
      if (auto found = kept->files.find(path); found != kept->files.end()) digests.files.insert(*found);
      if (auto found = kept->keys.find(path); found != kept->keys.end()) digests.keys.insert(*found);
      continue;
    }
    const bool keys = fields && fields->contains(path) && !fields->find(path)->second.keys.empty();
    // A file beyond the bound is not read, and gets no digest either way.
    if (const auto file = known ? known->find(path) : DigestedFiles::const_iterator(); known && !keys &&
                                                                                        file != known->end()) {
      if (file->second.size <= kTargetFileMaxBytes) digests.files[path] = file->second.digest;
      continue;
    }
    if (auto bytes = read_link_free_file(join_path(target, path), kTargetFileMaxBytes)) {
      digests.files[path] = sha256_prefixed_hex(*bytes);
      if (!fields) continue;
      if (auto owned = fields->find(path); owned != fields->end() && !owned->second.keys.empty())
        if (KeyDigests keys = owned_key_digests(path, *bytes, owned->second.keys); !keys.empty())
          digests.keys[path] = std::move(keys);
    }
  }
  TOLO_TRY_PROTOCOL(write_provider_state(d, state, target, digests));
  return {};
}

}  // namespace tolo
