#pragma once
// The bundle archive reader. A bundle is a ZIP archive written reproducibly,
// and only that narrow form is accepted: one disk, no archive comment, every
// member stored by a Unix creator with no flags, extra fields or comments, a
// timestamp pinned to 1980-01-01T00:00:00 and a CRC-32 that matches. Every
// deviation is refused with its own sentence; nothing is repaired.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace tolo {

// One member of the archive. Both fields are views into the artifact bytes
// handed to the reader, so they live exactly as long as those bytes: an
// archive that names one large member many times costs no copies.
struct BundleMember {
  std::string_view name;  // valid UTF-8, exactly as the central directory stores it
  std::string_view data;  // the stored bytes
};

// The fixed records at the head of every bundle, in their order.
inline constexpr std::string_view kManifestMember = "bundle.json";
inline constexpr std::string_view kPassportMember = "setup-passport.json";
inline constexpr std::string_view kCompositionReportMember = "composition-report.json";
inline constexpr std::string_view kConversionReportMember = "conversion-report.json";

// Parses the end record and the central directory, reads every member
// through its local header and checks its CRC-32; the members come back in
// central-directory order, unsorted and not deduplicated. The first rule
// broken ends the read. `crc_checkpoints`, when given, are those a
// `CrcCheckpoints` built over the artifact as it was read.
ProtocolResult<std::vector<BundleMember>> read_bundle_zip_directory(std::string_view artifact,
                                                                    std::vector<std::uint32_t> crc_checkpoints = {});

// The first four members must be the fixed records in order, and no name may
// occur twice; gives the manifest's bytes (member 0).
ProtocolResult<std::string_view> check_leading_members(const std::vector<BundleMember>& members);

}  // namespace tolo
