#pragma once
// The JSON value of the whole program: objects keep their members in
// insertion order, and numbers keep the text they were read from so that
// nothing is rounded on the way through.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolo::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// A number as read or built: exactly one of an unsigned 64-bit integer, a
// negative 64-bit integer or a double. `text` is the source spelling when the
// number was read, and empty when it was built in code.
//
// A read number beyond the double range ("1e400", "-2E+999", "1.5e-400") is
// a Float whose `f` is the nearest double (infinity or zero, signed) and
// whose `beyond_double` is set: it is written by its text like any read
// number, and it equals only a number of the same text, since no double
// tells it apart from its neighbours.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;
  bool beyond_double = false;

  bool operator==(const Number& other) const;
};

// Members in insertion order. Keys are unique unless the reader was asked to
// keep duplicates for the caller to judge.
class Object {
 public:
  std::vector<Member> members;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key in place, or appends.
  void set(std::string key, Value value);
  // Appends without looking for an earlier member of the same key.
  void push(std::string key, Value value);
  bool erase(std::string_view key);
  std::size_t size() const { return members.size(); }
  bool empty() const { return members.empty(); }
  // True when two members share a key (only possible after a keeping read).
  bool has_duplicate_keys() const;

  auto begin() const { return members.begin(); }
  auto end() const { return members.end(); }
  auto begin() { return members.begin(); }
  auto end() { return members.end(); }

  bool operator==(const Object& other) const;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  template <std::same_as<bool> B>
  Value(B b) : data_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) : data_(make_integer(n)) {}
  Value(Number n) : data_(std::move(n)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  static Value from_double(double d);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_u64() const { return is_number() && as_number().kind == Number::Kind::Unsigned; }
  bool is_float() const { return is_number() && as_number().kind == Number::Kind::Float; }

  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  std::uint64_t as_u64() const { return as_number().u; }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Member lookup on an object; null pointer for anything else.
  const Value* find(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }

  bool operator==(const Value& other) const { return data_ == other.data_; }

  // Where the value stood in the text it was read from: the offset of its
  // first byte and one past its last. Both are zero for built values.
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

 private:
  template <class T>
  static Number make_integer(T n) {
    Number num;
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        num.kind = Number::Kind::Negative;
        num.i = static_cast<std::int64_t>(n);
        return num;
      }
    }
    num.kind = Number::Kind::Unsigned;
    num.u = static_cast<std::uint64_t>(n);
    return num;
  }

  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  // Offset of the key's opening quote in the source text (zero when built).
  std::uint32_t key_begin = 0;

  bool operator==(const Member& other) const {
    return key == other.key && value == other.value;
  }
};

// A text member that may be absent: the text, or null.
Value text_or_null(const std::optional<std::string>& text);
// An array of texts, in order.
Value text_array(const std::vector<std::string>& texts);

// A short description of a value's kind, as decoding errors name it:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

}  // namespace tolo::json
