/*
 * Splits the text of a JSON object into pieces that give it back byte for byte when joined: a
 * head, three strings per top-level member, and a tail. Parsing cuts at the offsets the reader
 * recorded; edits then work on the members alone, without reading again. Lookups run from the
 * back, so the last of repeated names counts.
 */
#include "platform/json/object_text.hpp"

#include <algorithm>

#include "platform/json/writer.hpp"

namespace tolo::json {

std::optional<ObjectText> ObjectText::parse(std::string_view text, ReadOptions options) {
  // The cuts below need members in source order. Were a repeated name merged into its first place,
  // its value could lie after the next member's key and the lengths would wrap around.
  options.duplicates = Duplicates::KeepAll;
  auto value = read(text, options);
  if (!value || !value->is_object()) return std::nullopt;
  ObjectText out;
  std::size_t at = value->begin + 1;  // just past the opening brace
  out.head_ = std::string(text.substr(0, at));
  for (const auto& member : value->as_object()) {
    const std::size_t key = member.key_begin;
    const std::size_t begin = member.value.begin;
    const std::size_t end = member.value.end;
    out.members_.push_back(Member{member.key, std::string(text.substr(at, key - at)),
                                  std::string(text.substr(key, begin - key)), std::string(text.substr(begin, end - begin))});
    at = end;
  }
  out.tail_ = std::string(text.substr(at));
  return out;
}

ObjectText::Member* ObjectText::find_last(std::string_view key) {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

std::optional<std::string_view> ObjectText::value_text(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == key) return std::string_view(it->value);
  return std::nullopt;
}

void ObjectText::set(std::string_view key, std::string value) {
  if (Member* member = find_last(key)) {
    member->value = std::move(value);
    return;
  }
  // A new member follows the layout of the last one: the same line break
  // and indentation before it, the same blanks around its colon.
  std::string before;
  std::string separator = ":";
  if (!members_.empty()) {
    const Member& last = members_.back();
    // After `{"a": 1, "b": 2}` the new member gets `, ` before it; a sole first member has no
    // comma, so all its leading blanks are taken.
    const std::size_t comma = last.before.find(',');
    before = "," + last.before.substr(comma == std::string::npos ? 0 : comma + 1);
    const std::size_t colon = last.key_text.rfind(':');
    std::size_t quote = colon;
    while (quote > 0 && last.key_text[quote - 1] != '"') --quote;
    separator = last.key_text.substr(quote);
  }
  std::string key_text;
  write_string(key, key_text);
  key_text += separator;
  members_.push_back(Member{std::string(key), std::move(before), std::move(key_text), std::move(value)});
}

bool ObjectText::erase(std::string_view key) {
  bool erased = false;
  // Going backwards keeps the lower positions valid, and by position 0 every later repeat is gone,
  // so the member taking over the layout is one that stays.
  for (std::size_t i = members_.size(); i-- > 0;) {
    if (members_[i].key != key) continue;
    // The first member has no comma before it; the one that takes its place
    // takes over what stood between the brace and it.
    if (i == 0 && members_.size() > 1) members_[1].before = std::move(members_[0].before);
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
    erased = true;
  }
  return erased;
}

std::string ObjectText::text() const {
  std::string out = head_;
  for (const auto& member : members_) {
    out += member.before;
    out += member.key_text;
    out += member.value;
  }
  out += tail_;
  return out;
}

}  // namespace tolo::json
