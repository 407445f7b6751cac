#include "forward/changes/change_rules.hpp"

#include <algorithm>

#include <fmt/ranges.h>

#include "forward/request/bound_plan_check.hpp"
#include "home/config_edit/owned_key_value.hpp"
#include "home/config_edit/path_extension.hpp"
#include "home/config_edit/structured_edit.hpp"
#include "home/written_fields/declared_file.hpp"
#include "home/instruction_region/region_text.hpp"
#include "platform/config_text/toml_document.hpp"
#include "platform/unicode.hpp"
#include "storage/digest/digest.hpp"

namespace tolo::forward {

namespace {

bool inside(std::string_view path, std::string_view name) {
  return path == name || (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '/');
}

std::span<const std::string_view> claimed_namespaces(const HarnessDescriptor& descriptor,
                                                     std::optional<TargetScope> scope) {
  if (scope)
    for (const ProjectionProfileDeclaration& declaration : descriptor.scoped_profiles)
      if (declaration.scope == scope) return declaration.native_namespaces;
  return descriptor.native_namespaces;
}

// The text without its region and the front matter before it; the whole
// text when it has no region.
std::string outside_region(std::string_view text) {
  std::optional<std::string> stripped = strip_instruction_region(text);
  return stripped ? std::move(*stripped) : std::string(text);
}

ProtocolResult<std::optional<DesiredFile>> desired(std::string content, std::uint32_t mode) {
  return std::optional<DesiredFile>(TOLO_TRY_PROTOCOL(make_desired_file(std::move(content), mode)));
}

// The forward remove that takes back every contribution, named as it runs.
std::string forward_remove_command(std::string_view target_root) {
  return fmt::format("a forward remove (plan-operation --target {} --json --operation remove --recovery-mode forward, "
                     "with the caller's --provider-release-digest, --operation-id and --expires-at, then "
                     "apply-operation with its plan)",
                     target_root);
}

// What gets a declared file past a file of the user's at `path`, each way
// named as it runs: the backup path, which takes a backup first, or, while
// forward contributions keep the target off it, a forward remove and then
// the backup path. A bundle that carries contributions cannot go the
// backup path at all: for it, only the user's file moved out of the way.
// Where the file can take a contribution, a bundle contributing a key
// instead.
std::string unrecorded_way_out(std::string_view path, std::string_view backup_path, const UnrecordedWayOut& way_out) {
  std::string instead;
  if (way_out.bundle_contributes)
    instead = fmt::format(
        "this bundle carries contributions, which only a forward change applies, so the backup path cannot take "
        "it; once the user has moved {} out of the target, keeping its bytes, the same plan-operation writes the "
        "bundle's file in its place",
        path);
  else if (way_out.backup_path_open)
    instead = fmt::format("the same plan-operation without --recovery-mode forward {}", backup_path);
  else
    instead = fmt::format("once {} has taken back the contributions that keep this target off the backup path, the "
                          "same plan-operation without --recovery-mode forward {}",
                          forward_remove_command(way_out.target_root), backup_path);
  if (contribution_parser_for_path(path))
    instead += fmt::format(
        "; or a bundle that contributes a key {} does not hold yet, rather than declaring it whole, adds that key "
        "forward and keeps every other byte",
        path);
  return instead;
}

std::string replaces_after_backup(const UnrecordedWayOut& way_out) {
  return fmt::format("takes a backup that holds it, then replaces it, and restore --target {} gives it back",
                     way_out.target_root);
}

// A whole file declared over one of the user's: the fixed refusal, then why
// and what works instead.
std::unexpected<ProtocolError> unrecorded_file(std::string_view path, std::string_view current,
                                               std::string_view declared, const UnrecordedWayOut& way_out) {
  const std::string backup_path =
      merges_declared_members(path, current, declared)
          ? std::string("takes a backup, then merges the declared members into it and keeps every other byte of it")
          : replaces_after_backup(way_out);
  return refuse(ReasonCode::stale,
                "{} already contains unrecorded bytes; explicit adoption is required; {} is the user's: this provider "
                "did not record writing it, and a forward change keeps no backup to give it back from; {}",
                path, path, unrecorded_way_out(path, backup_path, way_out));
}

// A contribution to a key the user's file already holds: the fixed
// refusal, then why and what works instead. The bundle was planned against
// the file as it stands, so a file changed to make room needs a bundle
// planned against it again.
std::unexpected<ProtocolError> unrecorded_key(std::string_view path, std::string_view key) {
  return refuse(ReasonCode::stale,
                "{} already contains unrecorded bytes; explicit adoption is required; {} already holds {}, which this "
                "provider did not record contributing, and a forward change keeps no backup to give its value back "
                "from; no effect was made; once the user has taken {} out of {}, plan again with a bundle whose "
                "contribution is planned against the file as it then stands; or a bundle that contributes a key {} "
                "does not hold yet adds that key forward and keeps every other byte",
                path, path, key, key, path, path);
}

std::unexpected<ProtocolError> named_mismatch(std::string_view cause) {
  return std::unexpected(forward_plan_mismatch_error(cause));
}

// Why the instruction file's text or the bundle's cannot carry the
// provider's region: not UTF-8, or markers that are not well formed.
std::optional<std::string> region_text_fault(std::string_view text) {
  if (const std::size_t invalid = first_invalid_utf8(text); invalid != text.size())
    return fmt::format("is not UTF-8: invalid UTF-8 sequence at byte {}", invalid);
  if (!instruction_markers_well_formed(text))
    return std::string("has markers of the provider's region that are not well formed");
  return std::nullopt;
}

// Whether the host text (which the merge has just read) has a top-level
// `key`.
bool holds_top_level_key(std::string_view path, std::string_view text, std::string_view key) {
  if (contribution_parser_for_path(path) == std::string_view("toml/1")) {
    auto document = config_text::TomlDocument::parse(text, structured_limits::max_toml_depth);
    return !document || document->item_kind(key) != config_text::TomlItemKind::absent;
  }
  auto root = parse_json_document(text, path);
  return !root || take_json_property(root->as_object(), key) != nullptr;
}

// The top-level keys of a host text other than `key`; none when it does not
// read.
std::optional<std::vector<std::string>> other_top_level_keys(std::string_view path, std::string_view text,
                                                             std::string_view key) {
  std::vector<std::string> others;
  if (contribution_parser_for_path(path) == std::string_view("toml/1")) {
    auto document = config_text::TomlDocument::parse(text, structured_limits::max_toml_depth);
    if (!document) return std::nullopt;
    for (const auto& [name, kind] : document->items())
      if (name != key) others.push_back(name);
    return others;
  }
  auto root = parse_json_document(text, path);
  if (!root) return std::nullopt;
  for (const json::Member& member : root->as_object().members)
    if (member.key != key && std::find(others.begin(), others.end(), member.key) == others.end())
      others.push_back(member.key);
  return others;
}

ProtocolResult<std::optional<DesiredFile>> instruction_file(std::string_view path, const Observation& current,
                                                            const DeclaredFile* declared, bool recorded,
                                                            const UnrecordedWayOut& way_out) {
  const std::string_view text = current.file ? std::string_view(current.content) : std::string_view();
  if (auto fault = region_text_fault(text))
    return file_to_mend(fmt::format("{} {}, so the provider's region in it cannot be found; no effect was made",
                                    path, *fault),
                        "run the same plan-operation again");
  if (!declared) {
    // The setup's text goes and the consumer's region stays, with its front
    // matter, as the backup-path remove leaves it: only a detach takes the
    // region out.
    std::optional<std::string> kept = managed_instruction_bytes(text);
    if (!kept) return std::optional<DesiredFile>();
    return desired(std::move(*kept), current.file->mode);
  }
  if (auto fault = region_text_fault(declared->bytes))
    return named_mismatch(fmt::format("the bundle's {} {}; no effect was made; plan again with a bundle whose {} "
                                      "holds the region between well-formed markers",
                                      path, *fault, path));
  if (current.file && !recorded) {
    // Both texts are compared the same way: without region and front matter,
    // white space at either end aside, so that a file already holding the
    // declared text is adopted.
    const std::string user = outside_region(text);
    if (!trim_white_space(user).empty() && trim_white_space(user) != trim_white_space(outside_region(declared->bytes)))
      return named_mismatch(fmt::format(
          "{} is the user's: this provider did not record writing it, its text outside the provider's region is not "
          "the bundle's, and a forward change keeps no backup to give it back from; {}",
          path, unrecorded_way_out(path, replaces_after_backup(way_out), way_out)));
  }
  const std::uint32_t mode = current.file ? declared->mode & current.file->mode : declared->mode;
  // The declared text written as the backup path writes it, with the
  // region the file holds now carried into it.
  return desired(merge_instruction_region(text, declared->bytes), mode);
}

}  // namespace

bool path_is_claimed(const HarnessDescriptor& descriptor, std::string_view path, std::optional<TargetScope> scope) {
  const std::span<const std::string_view> namespaces = claimed_namespaces(descriptor, scope);
  const auto is_inside = [&](std::string_view name) { return inside(path, name); };
  if (std::none_of(namespaces.begin(), namespaces.end(), is_inside)) return false;
  if (std::any_of(descriptor.private_names.begin(), descriptor.private_names.end(), is_inside)) return false;
  return path != descriptor.state_file && !inside(path, descriptor.control_directory);
}

std::unexpected<ProtocolError> contribution_host_declared_whole(std::string_view path,
                                                                const UnrecordedWayOut& way_out) {
  const std::string removed = fmt::format("once {} has taken back the keys this provider contributed to {}",
                                          forward_remove_command(way_out.target_root), path);
  return named_mismatch(fmt::format(
      "{} holds keys a forward install contributed, and this bundle declares the whole file, which a forward change "
      "cannot write over the bytes around those keys, keeping no backup of them; no effect was made; {}",
      path,
      way_out.bundle_contributes
          ? fmt::format("{}, and the user has moved {} out of the target, keeping its bytes, the same "
                        "plan-operation writes the bundle's file in its place",
                        removed, path)
          : fmt::format("{}, the same plan-operation without --recovery-mode forward takes a backup that holds {} "
                        "before it changes it",
                        removed, path)));
}

std::unexpected<ProtocolError> earlier_values_kept(std::string_view path, const std::vector<std::string>& keys,
                                                   std::string_view target_root) {
  return named_mismatch(fmt::format(
      "{} holds {} that this provider wrote over values of the user's, which it keeps to give back, and a forward "
      "change, which records only the keys it owns, would lose them; no effect was made; once {} has given them "
      "back, plan again",
      path, fmt::join(keys, ", "), forward_remove_command(target_root)));
}

namespace {

// What takes a backup of written files' bytes (`paths`, named as one text)
// before a change drops them, or, where the backup path cannot take the
// change, what gets it past them.
// Why the backup path cannot take the change, when it cannot.
std::string_view off_backup_path(const UnrecordedWayOut& way_out) {
  return way_out.bundle_contributes ? "this bundle carries contributions, which only a forward change applies"
                                    : "contributions that only a forward remove takes back keep this target off the "
                                      "backup path";
}

std::string backup_before_dropping(std::string_view paths, bool plural, const UnrecordedWayOut& way_out) {
  if (way_out.bundle_contributes || !way_out.backup_path_open)
    return fmt::format(
        "{}, so the backup path, which would take a backup of {} first, cannot take this change; once the user has "
        "moved {} out of the target, keeping {} bytes, the same plan-operation goes on without them",
        off_backup_path(way_out), plural ? "them" : "it", paths, plural ? "their" : "its");
  return fmt::format("the same plan-operation without --recovery-mode forward takes a backup that holds {} before it "
                     "changes {}, and restore --target {} gives {} back",
                     paths, plural ? "them" : "it", way_out.target_root, plural ? "them" : "it");
}

}  // namespace

std::unexpected<ProtocolError> edited_written_file(std::string_view path, bool removed,
                                                   const UnrecordedWayOut& way_out) {
  return named_mismatch(fmt::format(
      "{} no longer holds what this provider recorded writing there: the bytes it holds now are the user's, and a "
      "forward change, which keeps no backup to give them back from, would {} it; no effect was made; {}",
      path, removed ? "remove" : "write over", backup_before_dropping(path, false, way_out)));
}

std::unexpected<ProtocolError> unproven_written_files(const std::vector<UnprovenFile>& files,
                                                      const UnrecordedWayOut& way_out) {
  std::vector<std::string_view> paths;
  bool removes = false;
  bool writes_over = false;
  for (const UnprovenFile& file : files) {
    paths.push_back(file.path);
    (file.removed ? removes : writes_over) = true;
  }
  const std::string named = fmt::format("{}", fmt::join(paths, ", "));
  const bool plural = paths.size() > 1;
  return named_mismatch(fmt::format(
      "nothing this provider recorded proves that {} still {} what it wrote there: the provider state keeps no digest "
      "of {}, and the files it wrote no longer match the target identity it recorded, so the bytes {} may be the "
      "user's, and a forward change, which keeps no backup to give them back from, would {} {}; no effect was made; "
      "{}",
      named, plural ? "hold" : "holds", plural ? "them" : "it", plural ? "they hold" : "it holds",
      removes && writes_over ? "remove or write over" : removes ? "remove" : "write over", plural ? "them" : "it",
      backup_before_dropping(named, plural, way_out)));
}

namespace {

// "the key k" or "the keys k1, k2".
std::string named_keys(const std::vector<std::string>& keys) {
  return fmt::format("the key{} {}", keys.size() > 1 ? "s" : "", fmt::join(keys, ", "));
}

// What gets a change past values of the user's under keys of `path`: as
// for a file, the backup path taking a backup of it first; where that
// cannot take the change, the keys taken out by the user, keeping their
// values, after which a bundle contributing to `path` must be planned
// against it as it then stands.
std::string keys_way_out(std::string_view path, const std::vector<std::string>& keys, bool plural,
                         const UnrecordedWayOut& way_out, bool contributes_here) {
  // The operation's plan is bound to the target as it was: the keys out of
  // the way, the same plan goes on; nothing changed yet, it can be taken back.
  if (!way_out.unfinished_operation.empty())
    return fmt::format(
        "forward operation {} has not finished, so the backup path, which would take a backup of {} first, cannot "
        "take this change; once the user has taken {} out of {}, keeping {}, applying the same plan again finishes "
        "the operation{}",
        way_out.unfinished_operation, path, named_keys(keys), path, plural ? "their values" : "its value",
        way_out.cancellable ? fmt::format(", or its apply-operation with --cancel added cancels it, as it has made no "
                                          "change yet, leaving {} as it stands",
                                          path)
                            : std::string());
  if (!way_out.bundle_contributes && way_out.backup_path_open) return backup_before_dropping(path, false, way_out);
  return fmt::format(
      "{}, so the backup path, which would take a backup of {} first, cannot take this change; once the user has "
      "taken {} out of {}, keeping {}, {}",
      off_backup_path(way_out), path, named_keys(keys), path, plural ? "their values" : "its value",
      contributes_here
          ? fmt::format("plan again with a bundle whose contribution to {} is planned against it as it then stands{}",
                        path,
                        way_out.records_lost_remove.empty()
                            ? std::string()
                            : fmt::format("; or, the forward records of the operation that wrote the provider state "
                                          "being lost, a forward remove leaves {} as it stands, as the user's, and "
                                          "takes out the rest of what this provider wrote: {}",
                                          path, way_out.records_lost_remove))
          : std::string("the same plan-operation goes on"));
}

}  // namespace

ProtocolResult<void> keep_users_values(std::string_view path, const Observation& current,
                                       const std::optional<DesiredFile>& after, const std::vector<std::string>& keys,
                                       const WrittenValueProof& proof, const UnrecordedWayOut& way_out,
                                       bool contributes_here) {
  if (!current.file) return {};
  std::vector<std::string> edited;
  std::vector<std::string> unproven;
  bool takes_out = false;
  bool writes_over = false;
  std::optional<bool> file_as_written;
  for (const std::string& key : keys) {
    const std::optional<std::string> now = owned_key_value_form(path, current.content, key);
    if (!now) continue;
    std::optional<std::string> then;
    if (after) then = owned_key_value_form(path, after->content(), key);
    if (then == now) continue;
    if (proof.key_digests)
      if (const auto written = proof.key_digests->find(key); written != proof.key_digests->end()) {
        if (written->second == sha256_prefixed_hex(*now)) continue;
        edited.push_back(key);
        (then ? writes_over : takes_out) = true;
        continue;
      }
    if (!file_as_written)
      file_as_written = proof.file_digest ? *proof.file_digest == sha256_prefixed_hex(current.content)
                                          : proof.written_paths_stand;
    if (*file_as_written) continue;
    unproven.push_back(key);
    (then ? writes_over : takes_out) = true;
  }
  if (edited.empty() && unproven.empty()) return {};
  const auto dropping = [&](bool plural) {
    const std::string_view them = plural ? "them" : "it";
    if (takes_out && writes_over) return fmt::format("take out or write over {}", them);
    return fmt::format(fmt::runtime(takes_out ? "take {} out" : "write over {}"), them);
  };
  if (!edited.empty()) {
    const bool plural = edited.size() > 1;
    return named_mismatch(fmt::format(
        "{} no longer holds what this provider recorded writing under {}: the value{} there now {} the user's, and "
        "a forward change, which keeps no backup to give {} back from, would {}; no effect was made; {}",
        path, named_keys(edited), plural ? "s" : "", plural ? "are" : "is", plural ? "them" : "it", dropping(plural),
        keys_way_out(path, edited, plural, way_out, contributes_here)));
  }
  const bool plural = unproven.size() > 1;
  return named_mismatch(fmt::format(
      "nothing this provider recorded proves that {} still holds what it wrote under {}: the provider state keeps no "
      "digest of {}, and {}, so the value{} there may be the user's, and a forward change, which keeps no backup to "
      "give {} back from, would {}; no effect was made; {}",
      path, named_keys(unproven), plural ? "those values" : "that value",
      proof.file_digest ? fmt::format("{} no longer holds the bytes it wrote there", path)
                        : std::string("the files it wrote no longer match the target identity it recorded"),
      plural ? "s" : "", plural ? "them" : "it", dropping(plural),
      keys_way_out(path, unproven, plural, way_out, contributes_here)));
}

std::unexpected<ProtocolError> users_value_under_added_key(std::string_view path, std::string_view key,
                                                           const UnrecordedWayOut& way_out) {
  return refuse(ReasonCode::stale,
                "{} already contains unrecorded bytes; explicit adoption is required; {} already holds {}, which this "
                "provider did not record contributing: its value there is neither what {} held when forward "
                "operation {} began nor what that operation writes there, so it is the user's, and a forward change "
                "keeps no backup to give its value back from; no effect was made; {}",
                path, path, key, path, way_out.unfinished_operation,
                keys_way_out(path, {std::string(key)}, false, way_out, true));
}

ProtocolResult<std::optional<DesiredFile>> forward_owned_file(std::string_view instruction_name, std::string_view path,
                                                              const Observation& current,
                                                              const DeclaredFile* declared, bool recorded,
                                                              const UnrecordedWayOut& way_out) {
  if (!instruction_name.empty() && path == instruction_name)
    return instruction_file(path, current, declared, recorded, way_out);
  if (!declared) return std::optional<DesiredFile>();
  if (current.file && !recorded && current.content != declared->bytes)
    return unrecorded_file(path, current.content, declared->bytes, way_out);
  return desired(std::string(declared->bytes), declared->mode);
}

ProtocolResult<DesiredFile> forward_contributed_file(std::string_view path, const Observation& current,
                                                     const DeclaredFile* declared,
                                                     const bundle::Contribution& contribution,
                                                     const std::optional<std::vector<std::string>>& owned_keys,
                                                     bool recorded) {
  std::optional<FileImage> host;
  if (current.file) host = FileImage{current.content, current.file->mode};
  std::optional<FileImage> document;
  if (declared) document = FileImage{declared->bytes, declared->mode};
  DesiredFile image = TOLO_TRY(forward_contribution_file(
      path, host, document, ContributionClaim{contribution.parser_id, contribution.ownership_key, contribution.host_digest},
      owned_keys, recorded));
  const bool ours = owned_keys && std::find(owned_keys->begin(), owned_keys->end(), contribution.ownership_key) !=
                                      owned_keys->end();
  if (host && !ours && holds_top_level_key(path, host->bytes, contribution.ownership_key))
    return unrecorded_key(path, contribution.ownership_key);
  return image;
}

std::optional<DesiredFile> contribution_standing(std::string_view path, const Observation& current,
                                                 const DeclaredFile* declared,
                                                 const bundle::Contribution& contribution, bool applied) {
  if (!current.file || !declared) return std::nullopt;
  const ContributionDocument document{declared->bytes, contribution.ownership_key};
  const std::vector<std::string> key{contribution.ownership_key};
  auto withdrawn = merge_contribution(path, current.content, std::nullopt, key);
  if (!withdrawn) return std::nullopt;
  const auto image = [&]() -> std::optional<DesiredFile> {
    auto made = make_desired_file(std::string(current.content), current.file->mode);
    if (!made) return std::nullopt;
    return std::move(*made);
  };
  // What the contribution made of the bytes it was planned against.
  std::optional<std::string_view> before;
  if (contribution.host_digest.is_string() && sha256_prefixed_hex(*withdrawn) == contribution.host_digest.as_string())
    before = *withdrawn;
  if (contribution.host_digest.is_null() || before)
    if (auto merged = merge_contribution(path, before, document, {}); merged && *merged == current.content)
      return image();
  if (!applied) return std::nullopt;
  // The user changed the file since: its item under the key, every other
  // top-level item taken out of both, must be what the contribution puts.
  auto merged = merge_contribution(path, *withdrawn, document, {});
  if (!merged) return std::nullopt;
  auto others = other_top_level_keys(path, current.content, contribution.ownership_key);
  if (!others) return std::nullopt;
  auto alone_now = merge_contribution(path, current.content, std::nullopt, *others);
  auto alone_made = merge_contribution(path, *merged, std::nullopt, *others);
  if (!alone_now || !alone_made || *alone_now != *alone_made) return std::nullopt;
  return image();
}

std::optional<DesiredFile> contribution_already_made(std::string_view path, const Observation& current,
                                                     const DeclaredFile* declared,
                                                     const bundle::Contribution& contribution,
                                                     const std::optional<std::vector<std::string>>& owned_keys,
                                                     bool recorded) {
  if (!current.file || !declared) return std::nullopt;
  Observation planned;
  if (!contribution.host_digest.is_null()) {
    auto withdrawn = withdrawn_keys_file(path, current, {contribution.ownership_key});
    if (!withdrawn || !*withdrawn) return std::nullopt;
    planned.file = Stamp{.mode = (*withdrawn)->mode()};
    planned.content = std::string((*withdrawn)->content());
  }
  auto image = forward_contributed_file(path, planned, declared, contribution, owned_keys, recorded);
  if (!image || image->content() != current.content || image->mode() != current.file->mode) return std::nullopt;
  return std::move(*image);
}

std::optional<DesiredFile> owned_contribution_already_made(std::string_view path, const Observation& current,
                                                           const DeclaredFile* declared,
                                                           const bundle::Contribution& contribution,
                                                           const std::optional<std::vector<std::string>>& owned_keys) {
  if (!current.file || !declared || !owned_keys) return std::nullopt;
  const std::string& key = contribution.ownership_key;
  if (std::find(owned_keys->begin(), owned_keys->end(), key) == owned_keys->end()) return std::nullopt;
  auto withdrawn = merge_contribution(path, current.content, std::nullopt, {key});
  if (!withdrawn) return std::nullopt;
  auto merged = merge_contribution(path, *withdrawn, ContributionDocument{declared->bytes, key}, {});
  if (!merged || *merged != current.content || (declared->mode & current.file->mode) != current.file->mode)
    return std::nullopt;
  auto image = make_desired_file(std::string(current.content), current.file->mode);
  if (!image) return std::nullopt;
  return std::move(*image);
}

std::optional<OwnedFields> kept_for_withdrawal(const WrittenFields& kept, std::string_view path,
                                               const std::vector<std::string>& keys, bool backup_path_wrote_state) {
  if (const auto entry = kept.find(path); entry != kept.end() && entry->second.keeps_more()) return entry->second;
  if (backup_path_wrote_state) return OwnedFields(keys);
  return std::nullopt;
}

ProtocolResult<std::optional<DesiredFile>> withdrawn_keys_file(std::string_view path, const Observation& current,
                                                               const std::vector<std::string>& owned_keys,
                                                               const OwnedFields* kept) {
  if (!current.file) return std::optional<DesiredFile>();
  if (kept && records_keys_for(path))
    if (auto given_back = withdrawn_owned_members(current.content, *kept)) {
      if (!*given_back) return std::optional<DesiredFile>();
      // A file of the user's goes back with the mode it had.
      return desired(std::move(**given_back), kept->users_mode.value_or(current.file->mode));
    }
  std::string text = TOLO_TRY(merge_contribution(path, current.content, std::nullopt, owned_keys));
  return desired(std::move(text), current.file->mode);
}

}  // namespace tolo::forward
