/*
 * Takes over a target that another product set up, going by the stamp file that product left in
 * the target's root. adopt_target first runs the checks that can refuse: the stamp must be
 * readable and of the one schema known here, its paths must lie in the descriptor's namespaces,
 * and no stamp adopted before may be in the way. It then compares the claimed files with their
 * recorded digests, which is reported but refuses nothing when they differ. Up to that point the
 * functions here only read and print; the change itself is left to
 * plan_and_apply_maintenance_change, which therefore has to come last.
 */
#include "harness-runtime/src/maintenance/adopt_command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "forward/store/engine_view.hpp"
#include "harness-runtime/src/maintenance/change_answer.hpp"
#include "harness-runtime/src/maintenance/report_text.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/apply/maintenance_transaction.hpp"
#include "setup-core/src/target_writes/predecessor_stamp.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/target.hpp"
#include "storage/tree/file_digest.hpp"

namespace tolo {

namespace {

// `path` points into the managed_files of the Predecessor examined, so that stamp must outlive
// these entries and stay unmodified.
struct ClaimedFile {
  const std::string* path;
  ClaimedFileState state;
};

// Follows links, so a link to a regular file counts. A directory, a dangling link or a failed stat
// gives false, which examine_claimed_files then reports as missing.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ProtocolResult<Predecessor> read_predecessor(const std::string& root, const std::string& stamp_name,
                                             const std::string& stamp_path) {
  if (!is_regular_file(stamp_path))
    return refuse(ReasonCode::provider_unavailable, "{} holds no {}; there is nothing to adopt", path_text(root),
                  stamp_name);
  // Bounded, and never a wait on a FIFO swapped in after the check above.
  auto text = read_bounded_regular_file(stamp_path, kMaxPredecessorStampBytes, FinalLink::follow);
  if (!text) {
    auto refused = refuse(ReasonCode::provider_unavailable, "{} cannot be read: {}", path_text(stamp_path),
                          text.error().system_worded_cause());
    // The error number goes along only when `seen` is unset; otherwise the refusal carries just
    // its text.
    if (!text.error().seen) refused.error().failed_call = {text.error().err};
    return refused;
  }
  auto stamp = parse_predecessor(*text);
  if (!stamp)
    return refuse(ReasonCode::provider_unavailable, "{} is not a stamp this build understands: {}",
                  path_text(stamp_path), stamp.error().display());
  // Tested for equality, so an older schema is refused like a newer one. It comes after parsing,
  // so a stamp that does not parse gets the refusal above whatever its schema.
  if (stamp->schema_version != kPredecessorSchemaVersion)
    return refuse(ReasonCode::provider_unavailable,
                  "{} is schema {}, and this build reads {}; adopting a record it cannot read would be claiming files "
                  "it did not check",
                  path_text(stamp_path), stamp->schema_version, kPredecessorSchemaVersion);
  return std::move(*stamp);
}

ProtocolResult<void> check_claimed_surface(const HarnessDescriptor& descriptor, const Predecessor& stamp,
                                           const std::string& stamp_path) {
  // Gathered in full before refusing, so that one message names each path outside the surface.
  std::vector<std::string> outside;
  for (const auto& [path, digest] : stamp.managed_files)
    if (!stamp_path_within_surface(descriptor, path)) outside.push_back(path);
  if (outside.empty()) return {};
  return refuse(ReasonCode::provider_unavailable,
                "{} claims {}, which {} does not own; adopting it would record ownership of files no              "
                "later operation of this provider would write, restore or remove",
                path_text(stamp_path), fmt::join(outside, ", "), descriptor.provider_id);
}

// The stamp is moved into "adopted" under its own name. A stamp adopted
// before already sits there, and a second adopt would replace the only copy
// of it; that is refused while nothing has been changed.
ProtocolResult<void> refuse_replacing_adopted_stamp(const ResolvedTarget& target, const std::string& stamp_name) {
  const std::string kept =
      join_path(join_path(target.control_directory(), kAdoptedDirectoryName), stamp_name);
  struct stat st {};
  // lstat does not follow links, so even a dangling link under this name counts as a stamp already
  // kept.
  if (::lstat(kept.c_str(), &st) != 0) return {};
  return refuse(ReasonCode::provider_unavailable,
                "{} already keeps a stamp adopted before; adopting again would replace the only copy of it. Nothing "
                "has been changed; move it elsewhere, then adopt again",
                path_text(kept));
}

// Keeps the order of managed_files. A claimed file that differs or is absent is a state, not an
// error, but a digest that cannot be computed ends the whole examination.
ProtocolResult<std::vector<ClaimedFile>> examine_claimed_files(const std::string& root, const Predecessor& stamp) {
  std::vector<ClaimedFile> files;
  for (const auto& [path, recorded] : stamp.managed_files) {
    const std::string full = join_path(root, path);
    ClaimedFileState state = ClaimedFileState::missing;
    if (is_regular_file(full)) {
      const DigestText digest = TOLO_TRY_PROTOCOL(digest_file_content(full));
      // The stamp records the digest without its algorithm, so the prefix is added first: a
      // recorded "ab12" matches only "sha256:ab12".
      state = digest == "sha256:" + recorded ? ClaimedFileState::intact : ClaimedFileState::changed;
    }
    files.push_back({&path, state});
  }
  return files;
}

}  // namespace

bool stamp_path_within_surface(const HarnessDescriptor& descriptor, std::string_view path) {
  if (!is_strict_relative_path(path)) return false;
  // A namespace covers itself and what lies below it, with the separator required: for "agents",
  // both "agents" and "agents/a.md" pass, while "agents-old/a.md" fails because index 6 holds '-'.
  // The size test keeps that index in range.
  for (std::string_view name : descriptor.native_namespaces)
    if (path == name || (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '/')) return true;
  return false;
}

std::string_view display_claimed_file_state(ClaimedFileState state) {
  switch (state) {
    case ClaimedFileState::intact: return "intact";
    case ClaimedFileState::changed: return "changed";
    case ClaimedFileState::missing: return "missing";
  }
  // Reached only by a value outside the enumerators; with no default in the switch, compilers can
  // still warn when a new state is not handled.
  return "missing";
}

ProtocolResult<void> adopt_target(const HarnessDescriptor& descriptor, const maintenance::Adopt& command) {
  const ResolvedTarget resolved =
      TOLO_TRY_PROTOCOL(resolve_target_directory(command.target, descriptor.control_directory));
  const std::string& root = resolved.canonical_path;
  const std::string stamp_name(descriptor.predecessor_stamp);
  const std::string stamp_path = join_path(root, stamp_name);

  const Predecessor stamp = TOLO_TRY(read_predecessor(root, stamp_name, stamp_path));
  TOLO_TRY_VOID(check_claimed_surface(descriptor, stamp, stamp_path));
  TOLO_TRY_VOID(refuse_replacing_adopted_stamp(resolved, stamp_name));

  const std::string shown_root = path_text(root);
  // Compared in the displayed form of the path. A mismatch is only a notice, since the claimed
  // paths are relative and are joined to this root.
  if (stamp.canonical_target != shown_root) {
    print_line(fmt::format("This stamp was written for {}, and is being adopted at {}.", stamp.canonical_target,
                           shown_root));
    print_line("  every path it claims is checked against this target, not that one");
  }
  const std::vector<ClaimedFile> files = TOLO_TRY(examine_claimed_files(root, stamp));
  print_line(fmt::format("{} wrote {} for setup {}, build {}.", stamp.product_name, stamp_name,
                         quoted(stamp.setup_id), stamp.build_version));
  std::size_t not_intact = 0;
  for (const auto& file : files) {
    print_line(fmt::format("  {:<8} {}", display_claimed_file_state(file.state), *file.path));
    // Counts missing files as well as changed ones.
    if (file.state != ClaimedFileState::intact) ++not_intact;
  }
  if (not_intact > 0)
    print_line(fmt::format("  {} of {} are not what the stamp recorded; they are adopted as they are, and              "
                           "the backup below holds them",
                           not_intact, files.size()));

  AppliedSetupFacts facts;
  facts.setup_stable_id = stamp.setup_id;
  // The facts carry only the setup id from the stamp; the stamp's path travels in the Adopt kind.
  MaintenanceChange change{Operation::install, apply_kind::Adopt{stamp_path}, std::move(facts)};
  const json::Value answer = TOLO_TRY(
      plan_and_apply_maintenance_change(descriptor, command.target, std::move(change), forward::engine_view(descriptor)));

  // Reached only once the change has succeeded, as TOLO_TRY returns its error before this; the
  // answer supplies the backup reference printed below.
  print_line("");
  print_line(fmt::format("{} now owns {}.", descriptor.provider_id, shown_root));
  print_line(fmt::format("  previous state captured as {}", format_recorded_backup_ref(answer)));
  print_line(fmt::format("  the old stamp is kept at {}/{}/{}", descriptor.control_directory, kAdoptedDirectoryName,
                         stamp_name));
  return {};
}

}  // namespace tolo
