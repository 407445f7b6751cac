#pragma once
// Turning a verified release artifact into the files of a version tree in
// an empty staging directory: a gzip-compressed tar archive, a ZIP archive
// or a bare executable. Each extractor reads the artifact from its current
// position through block-verified reads, writes regular files and
// directories beneath the destination's descriptor and nothing else, and
// returns only once everything it wrote is durable. On an error it stops at
// once and leaves what it wrote for the caller, who owns the staging
// directory.
//
// Reading problems and the archive's content are integrity_mismatch;
// creating, writing and flushing in the destination are state_unavailable.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "software/artifact/verified_artifact.hpp"
#include "software/extraction/destination.hpp"

namespace tolo {

// The bytes an archive may inflate to when the artifact is `artifact_size`
// bytes: sixteen times that, and never less than 64 MiB.
std::uint64_t extraction_budget(std::uint64_t artifact_size);

// One gzip member holding a POSIX ustar or GNU tar archive; pax headers are
// inspected, never applied. Links, devices, FIFOs, sparse and contiguous
// files, and every pax key that would change what is written or where are
// refused. A GNU long name or pax header holds at most 1 MiB, counted
// against `budget` like file content.
Result<std::vector<ExtractedEntry>> extract_tar_gz(VerifiedArtifact& artifact, std::string_view destination_path,
                                                   std::uint64_t budget, int destination);

// A ZIP archive of stored and deflated entries, read through its central
// directory. An entry never writes more than the size the directory states.
Result<std::vector<ExtractedEntry>> extract_zip(VerifiedArtifact& artifact, std::string_view destination_path,
                                                std::uint64_t budget, int destination);

// The artifact itself as the executable `name` (mode 0755); the number of
// bytes written.
Result<std::uint64_t> write_extracted_executable(VerifiedArtifact& artifact, std::string_view name, int destination);

}  // namespace tolo
