#include "setup-core/src/apply/recovery_answer.hpp"

#include <algorithm>

#include "platform/unicode.hpp"
#include "setup-core/src/apply/left_standing.hpp"

namespace tolo {

namespace {

// What recovery moved aside of the provider's own records, in the answer's
// "unreadable_records" (none when nothing was moved): for each the "path"
// where the link stood, where it was "moved_to" and the "reason".
void push_set_aside_records(json::Object& result, const std::vector<SetAsideRecord>& records) {
  if (records.empty()) return;
  json::Array entries;
  for (const auto& record : records) {
    json::Object entry;
    entry.push("path", lossy_utf8(record.path));
    entry.push("moved_to", lossy_utf8(record.moved_to));
    entry.push("reason", record.reason);
    entries.push_back(json::Value(std::move(entry)));
  }
  result.push("unreadable_records", json::Value(std::move(entries)));
}

std::string damaged_record_detail(const DamagedRecord& damaged) {
  const std::string moved =
      damaged.lost ? fmt::format("the written-fields record was lost: {}", *damaged.lost)
                   : "the damaged written-fields record was moved aside into the backup archive, with any other "
                     "unreadable records and incomplete captures";
  const RebuiltWrittenFields& rebuilt = damaged.rebuilt;
  if (rebuilt.record.empty())
    return fmt::format("{}; nothing else in the target was changed; restore --target {} returns the target and its "
                       "record to the most recent backup",
                       moved, damaged.target);
  // No source left may still prove anything: the record then holds only
  // the paths it names as unproven.
  std::string detail =
      rebuilt.sources.empty()
          ? fmt::format("{}, and in its place stands a record that no source still read whole proves anything in; "
                        "nothing else in the target was changed",
                        moved)
          : fmt::format("{}, and in its place stands the record rebuilt from {}; nothing else in the target was changed",
                        moved, conjoined(rebuilt.sources));
  // Those no slot holds from before the provider wrote into them keep the
  // backup path off the target, which would drop the state and record the
  // road for them starts from; without them, remove leaves every such file
  // in place.
  std::vector<std::string> kept_off;
  for (std::size_t i = 0; i < rebuilt.unproven.size() && i < damaged.unproven_slots.size(); ++i)
    if (!damaged.unproven_slots[i] && damaged.forward_road) kept_off.push_back(rebuilt.unproven[i]);
  if (!rebuilt.unproven.empty() && kept_off.empty())
    detail += fmt::format("; nothing proves what this provider owns in {}, so remove leaves {} in place",
                          conjoined(rebuilt.unproven), rebuilt.unproven.size() == 1 ? "it" : "them");
  else if (!kept_off.empty())
    detail += fmt::format("; nothing proves what this provider owns in {}, so remove and every other change that "
                          "takes a backup refuse while {} there; {}",
                          conjoined(rebuilt.unproven),
                          kept_off.size() < rebuilt.unproven.size()
                              ? conjoined(kept_off) + (kept_off.size() == 1 ? " stands" : " stand")
                              : std::string(kept_off.size() == 1 ? "it stands" : "they stand"),
                          *damaged.forward_road);
  // The road that takes the provider's keys out of each: a restore puts
  // back what its slot holds. Paths are grouped by slot, in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> roads;
  for (std::size_t i = 0; i < rebuilt.unproven.size() && i < damaged.unproven_slots.size(); ++i) {
    if (!damaged.unproven_slots[i]) continue;
    const std::string& slot = *damaged.unproven_slots[i];
    auto road = std::find_if(roads.begin(), roads.end(), [&](const auto& r) { return r.first == slot; });
    if (road == roads.end()) road = roads.insert(roads.end(), {slot, {}});
    road->second.push_back(rebuilt.unproven[i]);
  }
  for (const auto& [slot, paths] : roads)
    detail += fmt::format("; restore --target {} --backup {}, the most recent backup taken before this provider wrote "
                          "into {}, puts back what {} held then",
                          damaged.target, slot, conjoined(paths), paths.size() == 1 ? "it" : "they");
  for (const std::string& left_out : rebuilt.left_out) detail += "; " + left_out;
  return detail;
}

// The slots whose record cannot be read among `moved`, in the answer's
// "unreadable_backups" (none when there are none): for each its
// "backup_ref", where it was "moved_to" and the "reason".
void push_unreadable_backups(json::Object& result, const std::vector<SetAsideSlot>& moved) {
  json::Array unreadable;
  for (const auto& slot : moved) {
    if (!slot.unreadable) continue;
    json::Object entry;
    entry.push("backup_ref", slot.name);
    entry.push("moved_to", lossy_utf8(slot.moved_to));
    entry.push("reason", *slot.unreadable);
    unreadable.push_back(json::Value(std::move(entry)));
  }
  if (!unreadable.empty()) result.push("unreadable_backups", json::Value(std::move(unreadable)));
}

}  // namespace

json::Value no_journal_result(const std::vector<SetAsideSlot>& moved, std::vector<SetAsideRecord> records,
                              const EngineRecovery& above, const std::optional<DamagedRecord>& damaged,
                              const std::optional<EngineRecovery>& gone, bool wrong_types,
                              const RecordDamage& damage) {
  const bool unreadable = std::any_of(moved.begin(), moved.end(), [](const SetAsideSlot& s) { return s.unreadable; });
  json::Object result;
  result.push("state", "verified");
  result.push("recovered",
              !moved.empty() || !records.empty() || !above.moved.empty() || !above.detail.empty() || gone || damaged);
  std::string detail;
  // A rebuilt record is said first: it is the one change recovery made to
  // what the target's changes read.
  if (damaged) {
    detail = damaged_record_detail(*damaged);
  } else if (unreadable) {
    detail =
        "backup slots whose record cannot be read were moved aside with everything in them and kept in the backup "
        "archive, with any incomplete captures; the target was not changed";
  } else if (damage.any()) {
    const bool both = damage.journal && damage.state;
    detail = fmt::format(
        "{} did not parse and {} moved aside and kept in the backup archive{}, with any incomplete captures; nothing "
        "else in the target was changed",
        both ? "the journal and the provider state file" : damage.journal ? "the journal" : "the provider state file",
        both ? "were" : "was", wrong_types ? ", with entries of the wrong type in place of the provider's own records" : "");
    if (damage.state)
      detail += "; with no provider state, the files it recorded stand as they are, and no longer count as this "
                "provider's";
    if (damage.road) detail += "; " + *damage.road;
  } else if (wrong_types) {
    detail =
        "entries of the wrong type in place of the provider's own records or their staging names were moved aside, "
        "a link without being followed, and kept in the backup archive, with any incomplete captures; nothing else "
        "in the target was changed";
  } else if (!records.empty()) {
    detail =
        "symbolic links in place of the provider's own records were moved aside without being followed and kept in "
        "the backup archive, with any incomplete captures; nothing else in the target was changed";
  } else if (!above.moved.empty() || !above.detail.empty()) {
    detail = above.detail;
  } else if (!moved.empty()) {
    detail = "incomplete captures were retained in the backup archive; the target was not changed";
  } else if (!gone) {
    detail = "no journal is published; there is nothing to resolve";
  }
  if (gone) detail = detail.empty() ? gone->detail : gone->detail + "; " + detail;
  if (above.moved.empty() && above.pending) detail += "; " + *above.pending;
  result.push("detail", std::move(detail));
  push_unreadable_backups(result, moved);
  if (gone) records.insert(records.begin(), gone->moved.begin(), gone->moved.end());
  records.insert(records.end(), above.moved.begin(), above.moved.end());
  push_set_aside_records(result, records);
  return result;
}

json::Value recovered_result(std::string_view phase, const std::optional<BackupRef>& restored_from,
                             const DigestText& target_digest, const DigestText& identity_digest,
                             const std::vector<SetAsideSlot>& slots, const std::vector<SetAsideRecord>& records,
                             const std::optional<std::string>& detail) {
  json::Object result;
  result.push("state", "verified");
  result.push("recovered", true);
  result.push("phase", phase);
  if (restored_from) result.push("restored_from", *restored_from);
  result.push("target_digest", target_digest);
  result.push("target_identity_digest", identity_digest);
  if (detail) result.push("detail", *detail);
  push_unreadable_backups(result, slots);
  push_set_aside_records(result, records);
  return result;
}

Clause recover_again(std::string_view shown, std::string joint) {
  return Clause{fmt::format("recover-operation --target {} --json can be run again", shown), std::move(joint),
                WayKind::recover_again};
}

ProtocolError refused_after(ProtocolError error, const RecoverySteps& steps, std::string_view root) {
  // A failed call the refusal met is named, its path and error, whatever
  // engine met it, with the way on.
  const bool failed_call = (error.cause && error.cause->kind == NamedCause::Kind::failed_call) ||
                           (names_failed_call(error) && !says_way_out(error));
  if (error.cause && error.cause->kind == NamedCause::Kind::failed_call && !error.cause->in_text)
    error.add(error.cause->text());
  if (steps.done.empty()) {
    if (failed_call && !says_run_again(error))
      error.set_way_out(recover_again(lossy_utf8(root), "; nothing was moved aside, and "));
    return error;
  }
  // What this run did stands, so no way on that says nothing was is kept:
  // running recovery again goes on from there.
  if (error.way_out && error.way_out->kind == WayKind::recover_again) error.way_out.reset();
  std::erase_if(error.added, [](const Clause& clause) { return clause.kind == WayKind::recover_again; });
  error.add(fmt::format("before this, {}, and that stands", conjoined(steps.done)));
  Clause on = recover_again(lossy_utf8(root));
  on.text += ", and goes on from there";
  error.set_way_out(std::move(on));
  return error;
}

}  // namespace tolo
