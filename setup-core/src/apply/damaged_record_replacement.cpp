#include "setup-core/src/apply/damaged_record_replacement.hpp"

#include <algorithm>

#include "home/provider_state/state_file.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/apply/left_standing.hpp"
#include "setup-core/src/target_writes/structured_contributions.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/fs/file_failure.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/stable_read.hpp"
#include "setup-core/src/apply/recovery_answer.hpp"
#include "storage/records/damage_proof.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo {

namespace {

// "the damaged written-fields record {path} was left where it stands" added
// to `error`, and recovery run again as its way out.
ProtocolError damaged_record_left(ProtocolError error, const std::string& path, const std::string& root) {
  error.add(fmt::format("the damaged written-fields record {} was left where it stands", lossy_utf8(path)));
  error.set_way_out(recover_again(lossy_utf8(root), ", and "));
  return error;
}

// Puts the kept entries at `path` back as `before` held them (absent when
// none); what was done instead is said after `error` when that fails too.
ProtocolError put_back_kept_fields(ProtocolError error, const std::string& path,
                                   const std::optional<std::string>& before) {
  Result<void> put = before ? replace_storage_file_atomically(path, *before) : Result<void>{};
  if (!before)
    if (auto removed = remove_link_free_file(path); !removed && removed.error().value() != ENOENT)
      put = fail_call(ErrorCode::state_unavailable, removed.error().value(), "cannot remove {}", lossy_utf8(path));
  if (!put)
    error.add(fmt::format("{} holds the kept entries of the rebuilt record, since putting it back as it was failed "
                          "too: {}",
                          lossy_utf8(path), put.error().rendered()));
  return error;
}

// Whether kept entries written for `record` would prove, standing without
// it, that a record was lost: an entry that keeps more than that nothing
// proves what the provider owns in its file does.
bool kept_entries_prove_loss(const WrittenFields& record) {
  return std::any_of(record.begin(), record.end(),
                     [](const auto& entry) { return entry.second.keeps_more() && !entry.second.unproven; });
}

}  // namespace

ProtocolResult<std::optional<ReplacedRecord>> replace_damaged_record(const HarnessDescriptor& descriptor,
                                                                     const PoolLocation& location, std::string why,
                                                                     const ForwardLedgerSource& forward_ledger,
                                                                     ProviderRecords& records) {
  const std::string& root = location.target.canonical_path;
  const std::string path = join_path(root, written_fields_relative_path(descriptor));
  const auto left = [&](ProtocolError error) {
    return std::unexpected(damaged_record_left(std::move(error), path, root));
  };
  auto state = records.state();
  if (!state) return left(to_protocol_error(std::move(state).error()));
  ForwardLedgerReading ledger;
  if (forward_ledger) {
    auto read = forward_ledger(location.target, **state);
    if (!read) return left(std::move(read).error());
    ledger = std::move(*read);
  }
  auto built = rebuild_written_fields(descriptor, location, **state, ledger);
  if (!built) return left(std::move(built).error());
  RebuiltWrittenFields rebuilt = std::move(*built);

  std::optional<SetAsideRecord> moved;
  if (rebuilt.record.empty()) {
    auto set_aside = set_aside_record(location.pool.path, path, why);
    if (!set_aside) return left(to_protocol_error(std::move(set_aside).error()));
    moved = std::move(*set_aside);
    // A record proven lost by its kept entries, where nothing is rebuilt
    // after all: they go aside too, else they would go on proving it lost.
    if (!moved) {
      const std::string kept = join_path(root, kept_fields_relative_path(descriptor));
      auto kept_moved = set_aside_record(location.pool.path, kept, why);
      if (!kept_moved) return left(to_protocol_error(std::move(kept_moved).error()));
      if (*kept_moved)
        return std::optional<ReplacedRecord>(ReplacedRecord{std::move(**kept_moved), std::move(rebuilt), why});
    }
  } else {
    const bool keeps_more = kept_fields_to_json(rebuilt.record).has_value();
    const std::string kept_path = join_path(root, kept_fields_relative_path(descriptor));
    // Where nothing stands at the record's name, the kept entries standing
    // are what proves it lost. Kept entries that prove it lost themselves
    // (one keeps more than that nothing proves the file) may go first, as
    // always before their record; others would take that proof away before
    // the record stands, and a kill between would leave the record absent
    // with nothing to say so: the record goes first then.
    const bool record_absent = [&] {
      auto st = stat_link_free(path);
      return !st && st.error().value() == ENOENT;
    }();
    if (keeps_more && record_absent && !kept_entries_prove_loss(rebuilt.record)) {
      const std::string bytes = encode_written_fields(rebuilt.record);
      if (auto published = replace_storage_file_atomically(path, bytes); !published)
        return left(to_protocol_error(std::move(published).error()));
      if (auto stored = store_kept_fields(descriptor, root, rebuilt.record); !stored) {
        ProtocolError error = to_protocol_error(std::move(stored).error());
        error.add(fmt::format("the record rebuilt from {} stands at {}, without the kept entries it needs beside it",
                              conjoined(rebuilt.sources), lossy_utf8(path)));
        error.set_way_out(recover_again(lossy_utf8(root)));
        return std::unexpected(std::move(error));
      }
      return std::optional<ReplacedRecord>(ReplacedRecord{std::nullopt, std::move(rebuilt), std::move(why)});
    }
    std::optional<std::string> kept_before;
    if (keeps_more) {
      auto bytes = read_link_free_file(kept_path, target_file_limits::max_file_bytes);
      if (!bytes && !bytes.error().absent())
        return left(to_protocol_error(cannot_read_file_error(kept_path, bytes.error())));
      if (bytes) kept_before = std::move(*bytes);
      if (auto stored = store_kept_fields(descriptor, root, rebuilt.record); !stored)
        return left(put_back_kept_fields(to_protocol_error(std::move(stored).error()), kept_path, kept_before));
    }
    const std::string bytes = encode_written_fields(rebuilt.record);
    auto replaced = replace_record_setting_aside(location.pool.path, path, bytes, why);
    if (!replaced) {
      ProtocolError error = to_protocol_error(std::move(replaced).error());
      // A flush that failed once the records changed places leaves the
      // rebuilt record standing, with its kept entries: said so.
      auto standing = read_link_free_file(path, target_file_limits::max_file_bytes);
      if (standing && *standing == bytes) {
        error.add(fmt::format("the damaged written-fields record {} was moved aside into the backup archive and the "
                              "record rebuilt from {} stands in its place, which may not be durable yet",
                              lossy_utf8(path), conjoined(rebuilt.sources)));
        error.set_way_out(recover_again(lossy_utf8(root)));
        return std::unexpected(std::move(error));
      }
      if (keeps_more) error = put_back_kept_fields(std::move(error), kept_path, kept_before);
      return left(std::move(error));
    }
    moved = std::move(*replaced);
    if (!moved) {
      // Nothing stands there: the record proven lost is published in its
      // place, its kept entries (written above) first.
      if (auto stored = store_written_fields(descriptor, root, rebuilt.record); !stored) {
        ProtocolError error = to_protocol_error(std::move(stored).error());
        if (keeps_more) error = put_back_kept_fields(std::move(error), kept_path, kept_before);
        return left(std::move(error));
      }
      return std::optional<ReplacedRecord>(ReplacedRecord{std::nullopt, std::move(rebuilt), std::move(why)});
    }
    if (!keeps_more) {
      if (auto stored = store_kept_fields(descriptor, root, rebuilt.record); !stored) {
        ProtocolError error = to_protocol_error(std::move(stored).error());
        error.add(fmt::format("the damaged written-fields record {} was moved aside to {} and the record rebuilt "
                              "from {} stands in its place",
                              lossy_utf8(path), lossy_utf8(moved->moved_to), conjoined(rebuilt.sources)));
        error.add(fmt::format("{}, which it does not need, stays", lossy_utf8(kept_path)));
        error.set_way_out(recover_again(lossy_utf8(root)));
        return std::unexpected(std::move(error));
      }
    }
  }
  if (!moved) return std::optional<ReplacedRecord>();
  return std::optional<ReplacedRecord>(ReplacedRecord{std::move(*moved), std::move(rebuilt), std::nullopt});
}

ProtocolResult<std::optional<std::string>> lost_by_forward_ledger(const HarnessDescriptor& descriptor,
                                                                  const PoolLocation& location,
                                                                  const ForwardLedgerSource& forward_ledger,
                                                                  ProviderRecords& records) {
  if (!forward_ledger) return std::nullopt;
  const std::string& root = location.target.canonical_path;
  // A call that failed while looking is named, never taken for a record
  // that stands or a state that holds nothing.
  const std::optional<Observation> observed = TOLO_TRY(observe_written_fields(descriptor, location.target));
  if (!observed) return std::nullopt;
  const bool absent = !observed->file;
  if (!absent) {
    const std::optional<WrittenFields> record = parse_written_fields(observed->content);
    if (!record || !record->empty()) return std::nullopt;
  }
  auto state = records.state();
  if (!state) {
    if (proves_damage(state.error())) return std::nullopt;
    return std::unexpected(to_protocol_error(std::move(state).error()));
  }
  if (!(*state)->current_state()) return std::nullopt;
  // A store that could not be read is named, not taken for one that holds
  // nothing.
  const ForwardLedgerReading reading = TOLO_TRY(forward_ledger(location.target, **state));
  const std::optional<ForwardLedger>& ledger = reading.ledger;
  if (!ledger || ledger->record.empty()) return std::nullopt;
  const std::string path = join_path(root, written_fields_relative_path(descriptor));
  return fmt::format("{} {}, but the forward store's record of operation {} names keys this provider owns in {}, so "
                     "the record that held them was lost",
                     lossy_utf8(path), absent ? "is absent" : "holds no entry", ledger->operation_id,
                     lossy_utf8(ledger->record.begin()->first));
}

}  // namespace tolo
