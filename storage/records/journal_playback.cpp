/*
 * Works out in memory what a database holds once its rollback journal is played back. One pass
 * walks the journal segment by segment: a header gives the record count and nonce, and the page
 * records behind it are checked and then copied over the database bytes. Sector and page size are
 * taken from the first header and hold for every later segment.
 */
#include "storage/records/journal_playback.hpp"

#include <cstdint>
#include <cstring>

namespace tolo {

namespace {

constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

// The caller makes sure that four bytes exist at `offset`. The cast matters where char is signed:
// 0xf9 would otherwise widen to 0xfffffff9 and set all the higher bits.
std::uint32_t big_endian_at(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) value = (value << 8) | static_cast<unsigned char>(bytes[offset + k]);
  return value;
}

bool is_power_of_two_between(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  return value >= low && value <= high && (value & (value - 1)) == 0;
}

// A page record's checksum: the segment's nonce plus every 200th byte of
// the page counted back from its end.
std::uint32_t page_checksum(std::uint32_t nonce, std::string_view page) {
  std::uint32_t sum = nonce;
  // For a 1024-byte page this adds the bytes at 824, 624, 424, 224 and 24. The index is signed so
  // that it can drop below zero and end the loop.
  for (std::int64_t i = static_cast<std::int64_t>(page.size()) - 200; i > 0; i -= 200)
    sum += static_cast<unsigned char>(page[static_cast<std::size_t>(i)]);
  return sum;
}

}  // namespace

std::optional<std::string> play_back_journal(std::string database, std::string_view journal) {
  constexpr std::size_t kHeaderFields = 28;
  if (journal.size() < kHeaderFields || std::memcmp(journal.data(), kJournalMagic, sizeof kJournalMagic) != 0)
    return std::nullopt;
  const std::uint32_t sector = big_endian_at(journal, 20);
  const std::uint32_t page_size = big_endian_at(journal, 24);
  if (!is_power_of_two_between(sector, 32, 65536) || !is_power_of_two_between(page_size, 512, 65536))
    return std::nullopt;
  // The page SQLite keeps its lock bytes in is never journaled.
  const std::uint64_t lock_page = 0x40000000ULL / page_size + 1;
  const std::uint64_t record_size = std::uint64_t{page_size} + 8;

  std::uint64_t offset = 0;
  bool first = true;
  while (true) {
    // Each header starts at a sector boundary.
    offset = (offset + sector - 1) / sector * sector;
    if (offset + sector > journal.size() || offset + kHeaderFields > journal.size()) break;
    if (std::memcmp(journal.data() + offset, kJournalMagic, sizeof kJournalMagic) != 0) break;
    std::uint64_t records = big_endian_at(journal, offset + 8);
    const std::uint32_t nonce = big_endian_at(journal, offset + 12);
    const std::uint64_t pages = big_endian_at(journal, offset + 16);
    offset += sector;
    // A count of all ones stands for as many whole records as fit in the rest of the journal. The
    // bounds check above keeps the subtraction from wrapping.
    if (records == 0xffffffffULL) records = (journal.size() - offset) / record_size;
    if (first) {
      // The length is set once, by the first header, and is a whole number of pages, so no replace
      // below runs past the end.
      database.resize(pages * page_size, '\0');
      first = false;
    }
    bool done = false;
    for (std::uint64_t r = 0; r < records; ++r) {
      if (offset + record_size > journal.size()) {
        done = true;
        break;
      }
      const std::uint64_t pgno = big_endian_at(journal, offset);
      const std::string_view page = journal.substr(offset + 4, page_size);
      const std::uint32_t sum = big_endian_at(journal, offset + 4 + page_size);
      offset += record_size;
      if (pgno == 0 || pgno == lock_page || page_checksum(nonce, page) != sum) {
        done = true;
        break;
      }
      const std::uint64_t at = (pgno - 1) * page_size;
      // A page past the restored length is dropped, but its record was sound, so playback goes on
      // with the next one.
      if (at >= database.size()) continue;
      database.replace(at, page_size, page);
    }
    if (done) break;
  }
  return database;
}

}  // namespace tolo
