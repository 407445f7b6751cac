#include "home/native/native_snapshot.hpp"

#include <fmt/format.h>

namespace tolo {

namespace {

constexpr json::Field kMemberFields[] = {{"digest"}, {"permissions", true}};

json::Decoded<NativeSnapshot::Member> decode_member(const json::Value& value) {
  NativeSnapshot::Member m;
  auto fault = json::decode_record(value, {"Member", kMemberFields},
                                   [&](std::size_t field, const json::Value& v) -> std::optional<json::DecodeError> {
                                     if (field == 0)
                                       return json::store(m.digest, json::decode_nullable(v, json::decode_string));
                                     return json::store(m.permissions, json::decode_u32(v));
                                   });
  if (fault) return std::unexpected(std::move(*fault));
  return m;
}

json::Decoded<std::map<std::string, NativeSnapshot::Member>> decode_entries(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::map<std::string, NativeSnapshot::Member> out;
  for (const auto& member : value.as_object()) {
    auto decoded = decode_member(member.value);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    if (!out.emplace(member.key, std::move(*decoded)).second)
      return std::unexpected(json::DecodeError{fmt::format("duplicate entry `{}`", member.key), member.value.end});
  }
  return out;
}

constexpr json::Field kSnapshotFields[] = {{"base_root"}, {"roots", true}, {"excluded", true}, {"entries", true}};

}  // namespace

std::string_view display_base_root(BaseRoot root) { return root == BaseRoot::parent ? "parent" : "target"; }

json::Decoded<BaseRoot> visit_base_root(const json::Value& value) {
  auto text = json::decode_string(value);
  if (!text) return std::unexpected(std::move(text).error());
  if (*text == "target") return BaseRoot::target;
  if (*text == "parent") return BaseRoot::parent;
  return std::unexpected(
      json::DecodeError{fmt::format("unknown variant `{}`, expected `target` or `parent`", *text), value.end});
}

json::Value native_snapshot_to_json(const NativeSnapshot& s) {
  json::Object o;
  if (s.base_root == BaseRoot::parent) o.push("base_root", "parent");
  o.push("roots", json::text_array(s.roots));
  o.push("excluded", json::text_array(s.excluded));
  json::Object entries;
  for (const auto& [path, member] : s.entries) {
    json::Object m;
    m.push("digest", json::text_or_null(member.digest));
    m.push("permissions", member.permissions);
    entries.push(path, std::move(m));
  }
  o.push("entries", std::move(entries));
  return o;
}

json::Decoded<NativeSnapshot> native_snapshot_from_json(const json::Value& value) {
  NativeSnapshot s;
  auto fault = json::decode_record(value, {"NativeSnapshot", kSnapshotFields},
                                   [&](std::size_t field, const json::Value& v) -> std::optional<json::DecodeError> {
                                     switch (field) {
                                       case 0: return json::store(s.base_root, visit_base_root(v));
                                       case 1: return json::store(s.roots, json::decode_text_array(v));
                                       case 2: return json::store(s.excluded, json::decode_text_array(v));
                                       default: return json::store(s.entries, decode_entries(v));
                                     }
                                   });
  if (fault) return std::unexpected(std::move(*fault));
  return s;
}

Result<DigestText> native_snapshot_digest(const NativeSnapshot& snapshot) {
  auto digest = domain_digest(domains::native_snapshot, native_snapshot_to_json(snapshot));
  if (!digest)
    return fail(ProviderError{ErrorCode::integrity_mismatch, "cannot encode native snapshot", digest.error().display()});
  return digest;
}

}  // namespace tolo
