/*
 * Implements comparison, member lookup and editing for JSON values, and the wording of a value's
 * kind for error messages. An object is a plain list of members searched from the front, so lookup
 * cost grows with the member count and, where a key repeats, find, set and erase act on its first
 * member only. Edits keep the order of the other members, and order counts when objects are
 * compared.
 */
#include "platform/json/value.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolo::json {

bool Number::operator==(const Number& other) const {
  // The integer 1 and the float 1.0 differ, as kinds are compared before values.
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::Unsigned: return u == other.u;
    case Kind::Negative: return i == other.i;
    case Kind::Float:
      // 1e400 and 1e401 both hold infinity in f, so only their texts tell them apart; within
      // range, 1.5 and 1.50 are equal.
      if (beyond_double || other.beyond_double) return beyond_double == other.beyond_double && text == other.text;
      return f == other.f;
  }
  return false;
}

const Value* Object::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

void Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  members.push_back(Member{std::move(key), std::move(value)});
}

void Object::push(std::string key, Value value) {
  members.push_back(Member{std::move(key), std::move(value)});
}

bool Object::erase(std::string_view key) {
  auto it = std::find_if(members.begin(), members.end(),
                         [&](const Member& m) { return m.key == key; });
  if (it == members.end()) return false;
  // Later members move down one place, so pointers got earlier from find may no longer be valid.
  members.erase(it);
  return true;
}

bool Object::has_duplicate_keys() const {
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const auto& m : members) keys.push_back(m.key);
  // Sorting views leaves the members themselves in order and brings equal keys together: b, a, b
  // becomes a, b, b.
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

bool Object::operator==(const Object& other) const { return members == other.members; }

Value Value::from_double(double d) {
  Number n;
  n.kind = Number::Kind::Float;
  n.f = d;
  return Value(std::move(n));
}

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

Value text_array(const std::vector<std::string>& texts) {
  Array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number: {
      const Number& n = value.as_number();
      switch (n.kind) {
        case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
        case Number::Kind::Negative: return fmt::format("integer `{}`", n.i);
        // The text is empty for a number made by from_double, so the double itself is printed
        // then.
        case Number::Kind::Float:
          return fmt::format("floating point `{}`", n.text.empty() ? fmt::format("{}", n.f) : n.text);
      }
      break;
    }
    case Value::Kind::String: return fmt::format("string \"{}\"", value.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace tolo::json
