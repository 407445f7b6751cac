/*
 * Maps a NativeSnapshot to and from JSON through two static record tables, and hashes that JSON.
 * The member table serves as the value codec of the entries map inside the snapshot table, so the
 * same pair drives both encoding and decoding. The digest is taken over the encoder's output, so
 * changing a member name or an omission rule here gives an unchanged snapshot a different digest.
 */
#include "home/native/native_snapshot.hpp"

#include <fmt/format.h>

#include "platform/json/record_table.hpp"

namespace tolo {

std::string_view display_base_root(BaseRoot root) { return root == BaseRoot::parent ? "parent" : "target"; }

json::Decoded<BaseRoot> visit_base_root(const json::Value& value) {
  auto text = json::decode_string(value);
  if (!text) return std::unexpected(std::move(text).error());
  if (*text == "target") return BaseRoot::target;
  if (*text == "parent") return BaseRoot::parent;
  return std::unexpected(
      json::DecodeError{fmt::format("unknown variant `{}`, expected `target` or `parent`", *text), value.end});
}

namespace {

using NM = NativeSnapshot::Member;
constexpr json::RecordMember<NM> kMemberMembers[] = {
    json::member<&NM::digest>("digest"),
    json::member<&NM::permissions>("permissions", json::required),
};
// Declared ahead of kSnapshot because its "entries" row takes this table as a template argument.
constexpr json::RecordTable kMember{kMemberMembers, json::Lenient{"Member"}};

// "base_root" is written only when it is parent.
using NS = NativeSnapshot;
constexpr json::RecordMember<NS> kSnapshotMembers[] = {
    json::member_with<&NS::base_root, &display_base_root, &visit_base_root>("base_root", json::omit_when_absent),
    json::member<&NS::roots>("roots", json::required),
    json::member<&NS::excluded>("excluded", json::required),
    json::member<&NS::entries, json::MapOf<json::RecordCodec<kMember>, decltype(NS::entries)>>("entries", json::required),
};
constexpr json::RecordTable kSnapshot{kSnapshotMembers, json::Lenient{"NativeSnapshot"}};

}  // namespace

json::Value native_snapshot_to_json(const NativeSnapshot& snapshot) { return json::encode_record(kSnapshot, snapshot); }

json::Decoded<NativeSnapshot> native_snapshot_from_json(const json::Value& value) {
  return json::decode_record(kSnapshot, value);
}

// An encoding failure becomes integrity_mismatch, with the digest's own error text kept as the
// cause.
Result<DigestText> native_snapshot_digest(const NativeSnapshot& snapshot) {
  auto digest = domain_digest(domains::native_snapshot, native_snapshot_to_json(snapshot));
  if (!digest)
    return fail(ProviderError{ErrorCode::integrity_mismatch, "cannot encode native snapshot", digest.error().display()});
  return digest;
}

}  // namespace tolo
