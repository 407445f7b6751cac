/*
 * Works out what the instruction file would hold after its marked region is put in or taken out,
 * and writes nothing itself. Both operations first observe the file, then derive the new text from
 * that observation, then pack the two into one change. A file that already has the wanted state
 * still gives a successful change, told apart by its effect line.
 */
#include "home/instruction_region/region_change.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "home/instruction_region/instruction_surface.hpp"
#include "home/instruction_region/region_text.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {
namespace {

// The instruction file as it stands: present or not, its text and digest.
struct ObservedInstructionFile {
  std::string text;
  // Needed beside the digest: a missing file and an empty one both have empty text, and so the
  // same digest.
  bool present = false;
  DigestText digest;
};

ProtocolResult<ObservedInstructionFile> observe_instruction_file(std::string_view target_root,
                                                                 std::string_view instruction_file) {
  // Joining paths this way lets an absolute instruction_file replace target_root, so the
  // descriptor's value has to be relative to stay under the root.
  const std::string path = (std::filesystem::path(target_root) / instruction_file).string();
  struct stat st {};
  ObservedInstructionFile observed;
  observed.present = stat_held_path(path, st, true) == 0;
  observed.text = TOLO_TRY(read_instruction_surface(path));
  // Hashes the very text the result is derived from, not a second read, so digest and resulting
  // text describe the same bytes.
  observed.digest = sha256_prefixed_hex(observed.text);
  return observed;
}

// Takes the observation by value and keeps its presence and digest; the observed text is dropped,
// so callers must derive the resulting text beforehand.
InstructionRegionChange make_change(const HarnessDescriptor& descriptor, ObservedInstructionFile observed,
                                    std::string resulting_text, std::string effect) {
  InstructionRegionChange change;
  change.effects.push_back(std::move(effect));
  change.instruction_path = std::string(descriptor.instruction_file);
  change.resulting_text = std::move(resulting_text);
  change.observed_present = observed.present;
  change.observed_digest = std::move(observed.digest);
  return change;
}

}  // namespace

ProtocolResult<InstructionRegionChange> prepare_patch_instruction_region(const HarnessDescriptor& descriptor,
                                                                         std::string_view target_root,
                                                                         std::optional<std::string_view> section) {
  if (!section)
    return refuse(ReasonCode::unsupported_operation,
                  "patch_instruction_region needs --instruction-section with marked bytes");
  // Well-formed markers are not enough here, a region must also be found. Both tests come before
  // the file is read, so an unusable section is refused whatever state the file is in.
  if (!instruction_markers_well_formed(*section) || !find_instruction_region(*section))
    return refuse(ReasonCode::unsupported_operation,
                  "instruction_section needs exactly one ordered {} and {} pair", kRegionBeginMarker,
                  kRegionEndMarker);

  ObservedInstructionFile observed = TOLO_TRY(observe_instruction_file(target_root, descriptor.instruction_file));
  InstalledRegion installed = install_instruction_region(observed.text, *section);
  std::string effect = installed.changed
                           ? fmt::format("patch instruction region at {}", descriptor.instruction_file)
                           : fmt::format("instruction region at {} already matches", descriptor.instruction_file);
  return make_change(descriptor, std::move(observed), std::move(installed.text), std::move(effect));
}

ProtocolResult<InstructionRegionChange> prepare_detach_instruction_region(const HarnessDescriptor& descriptor,
                                                                          std::string_view target_root) {
  ObservedInstructionFile observed = TOLO_TRY(observe_instruction_file(target_root, descriptor.instruction_file));
  // An empty optional means there was no region to strip, which leads to the unchanged result
  // below.
  if (auto stripped = strip_instruction_region(observed.text))
    return make_change(descriptor, std::move(observed), std::move(*stripped),
                       fmt::format("detach instruction region at {}", descriptor.instruction_file));
  // Copied in its own statement because argument evaluation order is unspecified: reading
  // observed.text inside the call could see a string already moved from.
  std::string unchanged = observed.text;
  return make_change(descriptor, std::move(observed), std::move(unchanged),
                     fmt::format("instruction region at {} is already detached", descriptor.instruction_file));
}

}  // namespace tolo
