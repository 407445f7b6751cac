#include "storage/digest/digest.hpp"

#include <algorithm>
#include <vector>

#include "platform/json/writer.hpp"
#include "platform/unicode.hpp"

namespace tolo {

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

DigestText digest_text(const Sha256Digest& digest) {
  return "sha256:" + hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

DigestText sha256_prefixed_hex(std::string_view bytes) { return digest_text(Sha256::of(bytes)); }

bool is_sha256_digest(std::string_view text) {
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  return std::all_of(text.begin() + 7, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void write_canonical_json_string(std::string_view text, std::string& out) { json::write_string(text, out); }

namespace {
// Next UTF-16 code unit of a UTF-8 text; `pending` holds the low surrogate
// of a character above U+FFFF between calls.
char16_t next_unit(std::string_view s, std::size_t& pos, char16_t& pending) {
  if (pending) {
    char16_t unit = pending;
    pending = 0;
    return unit;
  }
  char32_t cp = next_code_point(s, pos);
  if (cp > 0xFFFF) {
    cp -= 0x10000;
    pending = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return static_cast<char16_t>(0xD800 + (cp >> 10));
  }
  return static_cast<char16_t>(cp);
}
}  // namespace

bool canonical_key_order(std::string_view a, std::string_view b) {
  // Where the first bytes that differ are ASCII (or one key ends there),
  // every byte before them decodes alike in both keys, so the bytes decide:
  // the keys of the provider's records are ASCII paths, and this saves
  // decoding each of them at every comparison of a sort.
  const auto differ = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  const std::size_t at = static_cast<std::size_t>(differ.first - a.begin());
  const bool a_end = at == a.size();
  const bool b_end = at == b.size();
  if ((a_end || static_cast<unsigned char>(a[at]) < 0x80) && (b_end || static_cast<unsigned char>(b[at]) < 0x80)) {
    if (a_end || b_end) return a_end && !b_end;
    return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]);
  }
  std::size_t pa = 0, pb = 0;
  char16_t qa = 0, qb = 0;
  while (true) {
    bool a_done = pa >= a.size() && !qa;
    bool b_done = pb >= b.size() && !qb;
    if (a_done || b_done) return a_done && !b_done;
    char16_t ua = next_unit(a, pa, qa);
    char16_t ub = next_unit(b, pb, qb);
    if (ua != ub) return ua < ub;
  }
}

Result<void> write_canonical_json(const json::Value& value, std::string& out) {
  using Kind = json::Value::Kind;
  switch (value.kind()) {
    case Kind::Null: out += "null"; return {};
    case Kind::Bool: out += value.as_bool() ? "true" : "false"; return {};
    case Kind::Number:
      if (value.as_number().kind == json::Number::Kind::Float)
        return fail(ErrorCode::integrity_mismatch,
                    "canonical JSON in this kernel is integer-only; a floating-point value has no defined spelling here");
      json::write_number(value.as_number(), out);
      return {};
    case Kind::String: write_canonical_json_string(value.as_string(), out); return {};
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        TOLO_TRY_VOID(write_canonical_json(item, out));
      }
      out += ']';
      return {};
    }
    case Kind::Object: {
      const json::Object& object = value.as_object();
      // The members sorted by key, those of one key in the object's order:
      // each is written with the value of the first of its key, as a
      // lookup by key would give it, without a lookup (which, member by
      // member, costs the square of a large object's size).
      std::vector<const json::Member*> members;
      members.reserve(object.size());
      for (const auto& m : object) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(), [](const json::Member* x, const json::Member* y) {
        return canonical_key_order(x->key, y->key);
      });
      out += '{';
      std::size_t run = 0;  // where the members the order holds equal to this one start
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        if (i > 0 && canonical_key_order(members[i - 1]->key, members[i]->key)) run = i;
        const json::Member* first = members[i];
        for (std::size_t k = run; k < i; ++k)
          if (members[k]->key == first->key) {
            first = members[k];
            break;
          }
        write_canonical_json_string(first->key, out);
        out += ':';
        TOLO_TRY_VOID(write_canonical_json(first->value, out));
      }
      out += '}';
      return {};
    }
  }
  return {};
}

Result<std::string> canonical_json(const json::Value& value) {
  std::string out;
  TOLO_TRY_VOID(write_canonical_json(value, out));
  return out;
}

bool canonically_equal(const json::Value& a, const json::Value& b) {
  auto left = canonical_json(a);
  auto right = canonical_json(b);
  return left && right && *left == *right;
}

Result<DigestText> domain_digest(std::string_view domain, const json::Value& value) {
  std::string canonical = TOLO_TRY(canonical_json(value));
  Sha256 h;
  h.update(domain);
  h.update(std::string_view("\0", 1));
  h.update(canonical);
  return digest_text(h.finish());
}

}  // namespace tolo
