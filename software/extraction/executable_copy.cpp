/*
 * Copies what is left of a verified artifact, from its current position, into one new file in the
 * destination, and makes it durable before reporting the byte count.
 */
#include "software/extraction/extraction.hpp"

namespace tolo {

Result<std::uint64_t> write_extracted_executable(VerifiedArtifact& artifact, std::string_view name, int destination) {
  auto opened = ExtractionDestination::open(destination, ".");
  if (!opened) return fail_io(ErrorCode::state_unavailable, "executable could not be created", opened.error());
  auto file = opened->create_file(name);
  if (!file) return fail_io(ErrorCode::state_unavailable, "executable could not be created", file.error());
  char buffer[8'192];
  std::uint64_t written = 0;
  for (;;) {
    auto got = artifact.read(buffer, sizeof buffer);
    if (!got) return fail_io(ErrorCode::state_unavailable, "executable could not be written", got.error());
    // A read of zero bytes is the artifact's end; an artifact with nothing left still gives an
    // empty 0755 file and a count of 0.
    if (*got == 0) break;
    if (auto wrote = write_whole(file->get(), std::string_view(buffer, *got)); !wrote)
      return fail_io(ErrorCode::state_unavailable, "executable could not be written", wrote.error());
    written += *got;
  }
  // The mode is set while this function still holds the descriptor, because queuing the file for
  // the flush moves it away.
  if (auto moded = set_file_mode(file->get(), 0755); !moded)
    return fail_io(ErrorCode::state_unavailable, "archive file permissions could not be set", moded.error());
  if (auto queued = opened->add_written_file(std::move(*file)); !queued)
    return fail_io(ErrorCode::state_unavailable, "executable could not be flushed", queued.error());
  TOLO_TRY_VOID(opened->make_durable("executable could not be flushed", "executable could not be created"));
  return written;
}

}  // namespace tolo
