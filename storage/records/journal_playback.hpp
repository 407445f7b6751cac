#pragma once
// What a records store holds once the rollback journal a stopped writer
// left beside it is played back, worked out in memory: a reader, which
// writes nothing, reads the store as the next writer will find it.

#include <optional>
#include <string>
#include <string_view>

namespace tolo {

// The database bytes with the journal's pages put back and its length cut
// to the length the journal records, as SQLite plays a hot journal back
// (each segment's records up to the first whose checksum fails). None when
// the journal holds no valid first header (an empty or zeroed one, which
// SQLite does not play back either).
std::optional<std::string> play_back_journal(std::string database, std::string_view journal);

}  // namespace tolo
