/*
 * Turns a JSON value into text by appending to a string the caller owns, so nested values share
 * one buffer and what it already holds stays in front. The compact writer walks the value
 * recursively and hands strings, keys and numbers to their own writers. The indented writer lays
 * out arrays and objects itself and falls back on the compact one for everything else, so scalars
 * read the same in both forms. Recursion goes as deep as the value is nested.
 */
#include "platform/json/writer.hpp"

#include <fmt/format.h>

namespace tolo::json {

void write_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // The characters that need no escape are appended a run at a time.
  std::size_t plain = 0;
  // `plain` is the start of the run not yet copied. For a"b the quote at i = 1 copies the a, moves
  // `plain` to 2 and adds the escape; the b goes out after the loop.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a plain char may be signed: bytes from 0x80 up would then compare below
    // 0x20 and be escaped as controls.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

void write_number(const Number& number, std::string& out) {
  switch (number.kind) {
    case Number::Kind::Unsigned: fmt::format_to(std::back_inserter(out), "{}", number.u); return;
    case Number::Kind::Negative: fmt::format_to(std::back_inserter(out), "{}", number.i); return;
    case Number::Kind::Float:
      if (!number.text.empty())
        out += number.text;
      else
        fmt::format_to(std::back_inserter(out), "{}", number.f);
      return;
  }
}

void write_compact(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::Number: write_number(value.as_number(), out); return;
    case Value::Kind::String: write_string(value.as_string(), out); return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_compact(item, out);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& m : value.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(m.key, out);
        out += ':';
        write_compact(m.value, out);
      }
      out += '}';
      return;
    }
  }
}

std::string to_compact(const Value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

// `indent` is the level of the line the value starts on. No blanks are written before the value
// itself, because the caller has already placed it; children go one level deeper and the closing
// bracket returns to `indent`.
void write_pretty(const Value& value, std::string& out, int indent) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.kind()) {
    case Value::Kind::Array: {
      const Array& items = value.as_array();
      // Without this case the brackets of an empty array would be split over two lines.
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ',';
        newline(indent + 1);
        write_pretty(items[k], out, indent + 1);
      }
      newline(indent);
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      const Object& object = value.as_object();
      if (object.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& m : object) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        write_string(m.key, out);
        out += ": ";
        write_pretty(m.value, out, indent + 1);
      }
      newline(indent);
      out += '}';
      return;
    }
    default: write_compact(value, out);
  }
}

}  // namespace tolo::json
