/*
 * Builds the sentences of a plan from one release of the catalog and one listing of the versions
 * under the prefix. The release is settled first, then the listing, and either can end the call
 * with a refusal before any sentence exists. A removal takes its own branch and returns from it
 * with no artifact; the remaining path looks up a build and fills both the sentences and one
 * artifact from it. Sentences are appended in reading order, and some lean on the one before.
 */
#include "software/plan/plan_narrative.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "home/release_catalog/release_catalog.hpp"
#include "platform/unicode.hpp"
#include "software/listing/installed_versions.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/records/store_records.hpp"
#include "software/prefix/software_error.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

ProtocolError make_prefix_required_error() {
  return ProtocolError::coded(ReasonCode::provider_unavailable,
                              "software operations require an absolute --prefix, separate from --target");
}

namespace {

// True only where the prefix's records were read and hold no receipt of the
// version: the removal's apply then refuses, so the plan must not promise
// it. A read that fails proves nothing, and the usual effects stand.
bool proven_without_receipt(std::string_view prefix, std::string_view command, std::string_view version) {
  // A failed open and an absent prefix both answer false here, since neither shows a missing
  // receipt.
  auto opened = open_prefix_if_present(prefix);
  if (!opened || !*opened) return false;
  auto exists = software_record_exists(opened->value().get(),
                                       RecordRef{RecordKind::receipt, std::string(command), std::string(version)});
  // Two layers are tested: the call must have succeeded, and its answer must be no. An error
  // therefore counts as not proven.
  return exists && !*exists;
}

}  // namespace

ProtocolResult<SoftwarePlanNarrative> describe_software_plan(const ReleaseCatalog& catalog, std::string_view prefix,
                                                             Operation operation,
                                                             std::optional<std::string_view> requested_version) {
  const AgentRelease release = TOLO_TRY(select_release_version(catalog, requested_version));
  // Text for the sentences only, never a path to open: prefix "/p" and command "tolo" give
  // "/p/bin/tolo". Bytes that are not UTF-8 are replaced so that the plan stays printable.
  const std::string exposed = lossy_utf8(join_path(join_path(prefix, "bin"), release.command));
  const InstalledVersions installed = list_installed_versions(prefix, release.command);
  // Checked before the list is used, because an empty list left by a failed listing would
  // otherwise read as nothing installed.
  if (installed.unlisted)
    return refuse(ReasonCode::provider_unavailable, "cannot list {}; no effect was made, and {}the command can be "
                  "run again", installed.unlisted->text(), once_put_right(installed.unlisted->err));
  if (operation == Operation::software_update && installed.versions.empty())
    return refuse(ReasonCode::provider_unavailable,
                  "there is no {} under {} to update; software_install is the operation that puts one there",
                  release.command, prefix);

  SoftwarePlanNarrative narrative;
  // Set ahead of every branch, so the early returns of a removal carry the settled version too.
  narrative.version = std::string(release.version);
  // Nothing is read or changed through a link at bin.
  if (installed.linked_bin)
    narrative.effects.push_back(fmt::format("do none of this while {}: the apply refuses until it is moved out of "
                                            "the prefix", describe_link_in_prefix(*installed.linked_bin)));
  if (operation == Operation::software_remove) {
    const std::string tree = lossy_utf8(join_path(prefix, release.version));
    const bool present = std::find(installed.versions.begin(), installed.versions.end(), release.version) !=
                         installed.versions.end();
    // The listing is asked first, so the records are opened only for a version whose tree was
    // found.
    if (present && proven_without_receipt(prefix, release.command, release.version)) {
      narrative.effects.push_back(fmt::format(
          "do none of this: {} has no receipt in the records of {}, so the apply refuses; software_install of {} "
          "installs it again and exposes it, and a software_remove planned after that removes it",
          tree, prefix, release.version));
      // Leaves before the lines on the tree, the exposure and the other versions, which would
      // promise effects this apply does not have.
      return narrative;
    }
    if (present)
      narrative.effects.push_back(fmt::format("remove {}, the {} tree this provider installed", tree, release.version));
    else
      narrative.effects.push_back(
          fmt::format("{} is not there: only this provider's record of {}, if it keeps one, is deleted", tree,
                      release.version));
    // The removal withdraws the exposure only where it names this version.
    if (installed.exposed == release.version || installed.damaged_exposure == release.version)
      narrative.effects.push_back(fmt::format("remove {}", exposed));
    else if (installed.exposed)
      narrative.effects.push_back(fmt::format("leave {} in place: it runs {}", exposed, *installed.exposed));
    // With 1.0.0 and 1.1.0 installed and 1.1.0 being removed, this holds just 1.0.0, and the line
    // below says that it stays.
    std::vector<std::string> others;
    for (const std::string& version : installed.versions)
      if (version != release.version) others.push_back(version);
    if (!others.empty())
      narrative.effects.push_back(
          fmt::format("leave {} in place: this build pins {} and does not decide about versions it does not pin",
                      fmt::join(others, ", "), release.version));
    return narrative;
  }
  // Looked up after the removal branch has returned, so a removal can be described even for a
  // release without a linux x86_64 build.
  const ReleaseBuild build = TOLO_TRY_PROTOCOL(find_release_build(release, "linux", "x86_64"));
  const bool present =
      std::find(installed.versions.begin(), installed.versions.end(), release.version) != installed.versions.end();
  // The order decides the wording. With 1.0.0 installed and named, asking for 1.0.0 says replace,
  // while asking for 1.1.0 says move from 1.0.0 to 1.1.0. Installed versions that nothing names
  // give the beside line, and an empty prefix gets no line here.
  if (present)
    narrative.effects.push_back(fmt::format("replace {}, which is already installed", release.version));
  else if (const std::optional<std::string> named = installed.named())
    narrative.effects.push_back(fmt::format("move {} from {} to {}, keeping {} where it is", release.command,
                                            *named, release.version, *named));
  else if (!installed.versions.empty())
    narrative.effects.push_back(fmt::format("install {} beside {}, which no entry point names", release.version,
                                            fmt::join(installed.versions, ", ")));
  // From here the lines follow one another by pronoun: "those bytes", "them" and "it" refer back
  // to the preceding sentence, so a line put between them would change what they mean.
  narrative.effects.push_back(
      fmt::format("download {} ({} bytes) in the operation's own download phase", build.url, build.size));
  narrative.effects.push_back(fmt::format("check those bytes against {}", build.sha256));
  // Every build this catalog can name is an archive (tar.gz or ZIP).
  narrative.effects.push_back(fmt::format("extract them into {}, whose {} is the program",
                                          lossy_utf8(join_path(prefix, release.version)), build.entry_member));
  narrative.effects.push_back(fmt::format("point {} at it", exposed));
  // Taken from the same build as the sentences above, so URL, digest and size agree with them. The
  // path is relative to the prefix: "bin/tolo" for the command "tolo".
  narrative.artifacts.push_back(SoftwareArtifact{std::string(build.platform), std::string(build.url),
                                                 std::string(build.sha256), fmt::format("bin/{}", release.command),
                                                 build.size});
  return narrative;
}

}  // namespace tolo
