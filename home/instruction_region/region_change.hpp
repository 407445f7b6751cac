#pragma once
// Preparing the two plan operations that change the instruction region:
// patch_instruction_region installs the caller's section, and
// detach_instruction_region takes the region (and its front matter) out.
// Both read the instruction file and write nothing; the apply writes the
// resulting text after checking that the file still has the observed digest.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "storage/digest/digest.hpp"
#include "platform/errors.hpp"

namespace tolo {

struct InstructionRegionChange {
  // Exactly one line saying what the step does, for the plan's effects.
  std::vector<std::string> effects;
  // The instruction file relative to the target root: "AGENTS.md".
  std::string instruction_path;
  // The whole file as it is to be after the change (not the region alone);
  // empty means the file is to be removed.
  std::string resulting_text;
  // Whether the file's status could be read (links followed) when prepared.
  bool observed_present = false;
  // The digest of the text read; the digest of the empty text for no file.
  DigestText observed_digest;
};

// The change that installs the region of `section` (the text of
// --instruction-section) into the target's instruction file. A missing
// section, or one without exactly one ordered marker pair, is refused
// (unsupported_operation) before the file is read; the file's own read
// refusals come back unchanged.
ProtocolResult<InstructionRegionChange> prepare_patch_instruction_region(const HarnessDescriptor& descriptor,
                                                                         std::string_view target_root,
                                                                         std::optional<std::string_view> section);

// The change that removes the region and its front matter from the target's
// instruction file. A file without a region is left as it is: a repeated
// detach is a no-op, not an error.
ProtocolResult<InstructionRegionChange> prepare_detach_instruction_region(const HarnessDescriptor& descriptor,
                                                                          std::string_view target_root);

}  // namespace tolo
