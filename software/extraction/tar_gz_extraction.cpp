/*
 * Unpacks a gzip-compressed tar stream in one forward pass. Once the gzip header is consumed and
 * the destination open, TarReader::run() alternates between headers and content. Headers that only
 * describe the next entry have their content read into memory and checked; a file or directory
 * goes to write_entry, which checks its path and size before creating it. Nothing rewinds the
 * stream, so each step must consume exactly its own bytes, padding included, or the next header is
 * read from the wrong place. The destination is made durable last, after the stream has been read
 * to its end.
 */
#include <fmt/format.h>

#include <limits>
#include <optional>

#include "platform/archive/gzip_member.hpp"
#include "platform/archive/tar_header.hpp"
#include "platform/unicode.hpp"
#include "software/extraction/entry_paths.hpp"
#include "software/extraction/extraction.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {
namespace {

constexpr std::size_t kCopyBuffer = 65'536;
constexpr std::size_t kDrainBuffer = 8'192;
// A GNU long name or pax header is held whole in memory; none that this
// program installs comes near this.
constexpr std::uint64_t kTarMetadataLimit = 1'048'576;

std::unexpected<ProviderError> refuse(std::string message) {
  return std::unexpected(ProviderError{ErrorCode::integrity_mismatch, std::move(message), std::nullopt});
}

// The type flag as a quoted character: '2', '\'', '\u{80}'.
std::string typeflag_text(unsigned char flag) {
  if (flag == '\'' || flag == '\\') return fmt::format("'\\{}'", static_cast<char>(flag));
  if (flag >= 0x20 && flag < 0x7f) return fmt::format("'{}'", static_cast<char>(flag));
  return fmt::format("'\\u{{{:x}}}'", flag);
}

std::string_view typeflag_description(unsigned char flag) {
  switch (flag) {
    case '1': return "a hard link";
    case '2': return "a symbolic link";
    case '3': return "a character device";
    case '4': return "a block device";
    case '6': return "a FIFO";
    case '7': return "a contiguous file";
    case 'K': return "a GNU long link name";
    default: return "an entry type outside the format this reader accepts";
  }
}

std::unexpected<ProviderError> refuse_tar_entry_type(unsigned char flag) {
  return refuse(fmt::format("refusing {} (type flag {}): extraction here writes regular files and directories and "
                            "nothing else, so that no entry can redirect a later write outside the destination",
                            typeflag_description(flag), typeflag_text(flag)));
}

// Keys outside this list, such as mtime, are accepted and then ignored, so a further key that
// affects what is written has to be added here.
bool is_refused_pax_key(std::string_view key) {
  return key == "path" || key == "size" || key == "linkpath" || key == "SCHILY.filetype" ||
         (key.size() >= 11 && key.starts_with("GNU.sparse."));
}

// Good for one run: the destination is moved in, and the entry list is moved out at the end.
class TarReader {
 public:
  TarReader(VerifiedArtifact& artifact, ExtractionDestination destination, std::uint64_t budget)
      : body_(artifact), destination_(std::move(destination)), budget_(budget), buffer_(new char[kCopyBuffer]) {}

  Result<std::vector<ExtractedEntry>> run();

 private:
  // Reads one header; none at the end of the archive.
  Result<std::optional<std::string>> next_header();
  Result<void> skip_padding();
  Result<std::string> read_content(std::uint64_t size);
  Result<void> charge(std::uint64_t size);
  Result<void> write_entry(const std::string& raw_name, unsigned char flag, std::uint64_t size, std::uint64_t mode);
  Result<void> copy_file(int fd, std::uint64_t size);
  Result<void> drain();

  GzipBody body_;
  ExtractionDestination destination_;
  std::uint64_t budget_;
  std::unique_ptr<char[]> buffer_;
  std::vector<ExtractedEntry> entries_;
  std::uint64_t total_ = 0;
  // Bytes between the end of the current content and the next block, owed from the moment a header
  // is parsed until skip_padding() reads them.
  std::uint64_t padding_ = 0;
};

Result<std::optional<std::string>> TarReader::next_header() {
  std::string header(kTarBlock, '\0');
  std::size_t have = 0;
  while (have < kTarBlock) {
    auto got = body_.read(header.data() + have, kTarBlock - have);
    if (!got) return fail_io(ErrorCode::integrity_mismatch, "archive header could not be read", got.error());
    if (*got == 0) break;
    have += *got;
  }
  // A stream that stops exactly on a block boundary and a first block of zeros both count as the
  // end of the archive; a partial block is an error.
  if (have == 0) return std::nullopt;
  if (have < kTarBlock) return refuse("archive ended in the middle of a header");
  if (header.find_first_not_of('\0') == std::string::npos) return std::nullopt;
  return header;
}

Result<void> TarReader::skip_padding() {
  // Clearing the count as it is taken makes a second call skip nothing, so run() can call this
  // again after write_entry has done so.
  const std::size_t n = static_cast<std::size_t>(std::exchange(padding_, 0));
  char skipped[kTarBlock];
  if (auto read = read_exact(body_, skipped, n); !read)
    return fail_io(ErrorCode::integrity_mismatch, "archive padding could not be read", read.error());
  return {};
}

Result<void> TarReader::charge(std::uint64_t size) {
  // The sum stops at the largest 64-bit value instead of wrapping, since a wrapped total could
  // fall back under the budget. With a 64 MiB budget and 60 MiB charged, an entry of 4 MiB passes
  // and one of 5 MiB is refused.
  total_ = size > std::numeric_limits<std::uint64_t>::max() - total_ ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total_ + size;
  if (total_ > budget_)
    return fail(ErrorCode::integrity_mismatch, "archive inflates past the {} bytes this extraction allows", budget_);
  return {};
}

Result<std::string> TarReader::read_content(std::uint64_t size) {
  // The size is only the header's claim, so the fixed limit and the budget are both checked before
  // memory is set aside for it.
  if (size > kTarMetadataLimit)
    return fail(ErrorCode::integrity_mismatch,
                "a GNU long-name or pax header claims {} bytes, more than the {} this extraction holds in memory", size,
                kTarMetadataLimit);
  TOLO_TRY_VOID(charge(size));
  std::string content(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < content.size()) {
    auto got = body_.read(content.data() + have, std::min(content.size() - have, kCopyBuffer));
    if (!got) return fail_io(ErrorCode::integrity_mismatch, "archive content could not be read", got.error());
    if (*got == 0) return refuse("archive ended in the middle of an entry");
    have += *got;
  }
  TOLO_TRY_VOID(skip_padding());
  return content;
}

Result<void> TarReader::copy_file(int fd, std::uint64_t size) {
  while (size > 0) {
    // Asking for no more than the remaining size keeps the read out of the padding and the next
    // header.
    auto got = body_.read(buffer_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyBuffer)));
    if (!got) return fail_io(ErrorCode::integrity_mismatch, "archive content could not be read", got.error());
    if (*got == 0) return refuse("archive ended in the middle of an entry");
    if (auto wrote = write_whole(fd, std::string_view(buffer_.get(), *got)); !wrote)
      return fail_io(ErrorCode::state_unavailable, "archive content could not be written", wrote.error());
    size -= *got;
  }
  return {};
}

Result<void> TarReader::write_entry(const std::string& raw_name, unsigned char flag, std::uint64_t size,
                                    std::uint64_t mode) {
  // A trailing '/' marks a directory even under a regular-file flag, so the raw name is tested
  // before its slashes are removed.
  const bool directory = flag == '5' || raw_name.ends_with('/');
  const std::string path = TOLO_TRY(validate_archive_entry_path(without_trailing_slashes(raw_name)));
  // The directory branch below reads no content, so any bytes stated here would be taken for the
  // next header.
  if (directory && size != 0) return fail(ErrorCode::integrity_mismatch, "directory {} carries {} bytes", path, size);
  // The returned list reports the mode the header states, or 0644 if that does not fit 32 bits;
  // the mode the file gets is chosen separately below.
  const std::uint32_t recorded_mode =
      mode <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(mode) : 0644;
  if (entries_.size() >= kExtractionEntryLimit)
    return fail(ErrorCode::integrity_mismatch, "archive holds more than the {} entries this extraction allows",
                kExtractionEntryLimit);
  // Charged by stated size before creation, so an entry over the budget leaves no file behind.
  TOLO_TRY_VOID(charge(size));
  TOLO_TRY_VOID(check_inside_destination(destination_.path(), join_path(destination_.path(), path)));
  if (directory) {
    if (auto opened = destination_.open_directory(path); !opened)
      return fail_io(ErrorCode::state_unavailable, "archive directory could not be created", opened.error());
  } else {
    auto file = destination_.create_file(path);
    if (!file) return fail_io(ErrorCode::state_unavailable, "archive file could not be created", file.error());
    TOLO_TRY_VOID(copy_file(file->get(), size));
    TOLO_TRY_VOID(skip_padding());
    // One execute bit for anyone gives 0755, otherwise 0644: 0700 becomes 0755, 0600 becomes 0644,
    // and the set-user-ID bit of 04755 is dropped.
    if (auto moded = set_file_mode(file->get(), (mode & 0111) != 0 ? 0755 : 0644); !moded)
      return fail_io(ErrorCode::state_unavailable, "archive file permissions could not be set", moded.error());
    if (auto queued = destination_.add_written_file(std::move(*file)); !queued)
      return fail_io(ErrorCode::state_unavailable, "archive file could not be flushed", queued.error());
  }
  entries_.push_back(ExtractedEntry{path, size, recorded_mode, directory});
  return {};
}

// Reads on past the end-of-archive block. A gzip member keeps its CRC-32 and length after the
// compressed data, so stopping earlier would return success without having reached them.
Result<void> TarReader::drain() {
  char skipped[kDrainBuffer];
  for (;;) {
    auto got = body_.read(skipped, sizeof skipped);
    if (!got) return fail_io(ErrorCode::integrity_mismatch, "archive did not end cleanly", got.error());
    if (*got == 0) return {};
  }
}

Result<std::vector<ExtractedEntry>> TarReader::run() {
  for (;;) {
    TOLO_TRY_VOID(skip_padding());
    // Declared inside the loop so that a long name serves one entry and cannot carry over to the
    // next; it does survive further metadata headers before that entry.
    std::optional<std::string> long_name;
    std::optional<std::string> header;
    unsigned char flag = 0;
    std::uint64_t size = 0;
    std::uint64_t mode = 0;
    TarFlavor flavor = TarFlavor::posix_ustar;
    for (;;) {
      header = TOLO_TRY(next_header());
      if (!header) break;
      TOLO_TRY_VOID(check_tar_checksum(*header));
      flavor = TOLO_TRY(read_tar_magic(*header));
      size = TOLO_TRY(parse_tar_octal(kTarSize.view(*header), "size"));
      mode = TOLO_TRY(parse_tar_octal(kTarMode.view(*header), "mode"));
      // The outer remainder turns a full block into none: with 512-byte blocks, 1,000 bytes of
      // content need 24 of padding and 1,024 need 0.
      padding_ = (kTarBlock - size % kTarBlock) % kTarBlock;
      flag = static_cast<unsigned char>((*header)[kTarTypeflag]);
      if (flag == 'L') {
        if (flavor == TarFlavor::posix_ustar) return refuse("a GNU long-name header appeared in a POSIX ustar archive");
        std::string content = TOLO_TRY(read_content(size));
        if (!is_valid_utf8(content)) return refuse("a GNU long name is not valid UTF-8");
        // Removes the closing NULs. If there is nothing but NULs the search gives npos, npos + 1
        // is 0, and the name becomes empty.
        content.erase(content.find_last_not_of('\0') + 1);
        long_name = std::move(content);
      } else if (flag == 'x' || flag == 'g') {
        const std::string content = TOLO_TRY(read_content(size));
        for (const std::string& key : TOLO_TRY(parse_pax_keys(content)))
          if (is_refused_pax_key(key))
            return refuse(fmt::format("refusing a pax extended header carrying {}: it would change what this reader "
                                      "writes or where, and extraction here acts only on the header fields it can see",
                                      quoted(key)));
      } else if (flag == '\0' || flag == '0' || flag == '5') {
        break;
      } else {
        return refuse_tar_entry_type(flag);
      }
    }
    if (!header) break;
    const std::string name = long_name ? std::move(*long_name) : TOLO_TRY(tar_entry_name(*header, flavor));
    TOLO_TRY_VOID(write_entry(name, flag, size, mode));
  }
  TOLO_TRY_VOID(drain());
  TOLO_TRY_VOID(destination_.make_durable("archive file could not be flushed", "archive directory could not be created"));
  return std::move(entries_);
}

}  // namespace

std::uint64_t extraction_budget(std::uint64_t artifact_size) {
  constexpr std::uint64_t kFloor = 67'108'864;
  // Tested by division because the product could wrap; a size too large to multiply gets the
  // floor. Otherwise 1 MiB gives 64 MiB and 5 MiB gives 80 MiB.
  if (artifact_size > std::numeric_limits<std::uint64_t>::max() / 16) return kFloor;
  return std::max(artifact_size * 16, kFloor);
}

Result<std::vector<ExtractedEntry>> extract_tar_gz(VerifiedArtifact& artifact, std::string_view destination_path,
                                                   std::uint64_t budget, int destination) {
  // Comes first so that the reader starts just after the header, and so that an artifact refused
  // here fails before the destination is opened.
  TOLO_TRY_VOID(read_gzip_header(artifact));
  auto opened = ExtractionDestination::open(destination, destination_path);
  if (!opened) return fail_io(ErrorCode::state_unavailable, "archive directory could not be created", opened.error());
  TarReader reader(artifact, std::move(*opened), budget);
  return reader.run();
}

}  // namespace tolo
