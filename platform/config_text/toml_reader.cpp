// The TOML reader: checks a whole document (TOML 1.0) in one pass and keeps
// it as its own text cut into expressions (a line, or the lines of a
// multi-line value), each with its span, its kind and the top-level key it
// belongs to. It copies nothing: the spans point into the caller's text,
// which the span editor (toml_span_editor.cpp) prints back around its edits.
// The reader refuses rather than guesses, so that an edit is only ever made
// to a document whose every key and table is known.

#include "platform/config_text/toml_document.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "platform/config_text/line_ends.hpp"
#include "platform/unicode.hpp"

namespace tolo::config_text {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
}
bool is_scalar_char(char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; }

// Digits of `digit` kind, an underscore only between two of them.
bool digits_with_separators(std::string_view text, bool (*digit)(char)) {
  if (text.empty() || !digit(text.front()) || !digit(text.back())) return false;
  for (std::size_t k = 1; k < text.size(); ++k)
    if (text[k] == '_' && !digit(text[k + 1])) return false;
    else if (text[k] != '_' && !digit(text[k])) return false;
  return true;
}

// The magnitude of digits with separators fits in `limit` (both in `base`).
bool fits(std::string_view digits, unsigned base, std::uint64_t limit) {
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c == '_') continue;
    const unsigned d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    if (value > (limit - d) / base) return false;
    value = value * base + d;
  }
  return true;
}

// An integer (decimal, or 0x/0o/0b) that fits a signed 64-bit integer, as
// TOML requires of an integer it cannot hold exactly, or a float of any
// magnitude: the grammar alone decides a float, which the document keeps as
// written. Decimal integers take no leading zero, and a float needs digits
// on both sides of its point: the rules that keep "1." or "07" from meaning
// something the user did not write.
bool valid_number(std::string_view t) {
  if (t == "inf" || t == "+inf" || t == "-inf" || t == "nan" || t == "+nan" || t == "-nan") return true;
  constexpr std::uint64_t kMax = INT64_MAX;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    const std::string_view digits = t.substr(2);
    switch (t[1]) {
      case 'x': return digits_with_separators(digits, is_hex) && fits(digits, 16, kMax);
      case 'o':
        return digits_with_separators(digits, [](char c) { return c >= '0' && c <= '7'; }) && fits(digits, 8, kMax);
      default:
        return digits_with_separators(digits, [](char c) { return c == '0' || c == '1'; }) && fits(digits, 2, kMax);
    }
  }
  const bool negative = !t.empty() && t[0] == '-';
  std::string_view s = t;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::size_t k = 0;
  while (k < s.size() && (is_digit(s[k]) || s[k] == '_')) ++k;
  const std::string_view whole = s.substr(0, k);
  if (!digits_with_separators(whole, is_digit) || (whole.size() > 1 && whole[0] == '0')) return false;
  if (k == s.size()) return fits(whole, 10, kMax + (negative ? 1 : 0));
  if (s[k] == '.') {
    const std::size_t start = ++k;
    while (k < s.size() && (is_digit(s[k]) || s[k] == '_')) ++k;
    if (!digits_with_separators(s.substr(start, k - start), is_digit)) return false;
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    const std::size_t start = k;
    while (k < s.size() && (is_digit(s[k]) || s[k] == '_')) ++k;
    if (!digits_with_separators(s.substr(start, k - start), is_digit)) return false;
  }
  return k == s.size();
}

// Two digits at `at` as a number no greater than `max`.
bool two_digits(std::string_view t, std::size_t at, int max, int& value) {
  if (at + 2 > t.size() || !is_digit(t[at]) || !is_digit(t[at + 1])) return false;
  value = (t[at] - '0') * 10 + (t[at + 1] - '0');
  return value <= max;
}

// "YYYY-MM-DD" naming a day that exists (29 February only in a leap year).
bool valid_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t k : {0, 1, 2, 3})
    if (!is_digit(t[k])) return false;
  const int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  int month = 0;
  int day = 0;
  if (!two_digits(t, 5, 12, month) || month == 0 || !two_digits(t, 8, 31, day) || day == 0) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// "HH:MM:SS" with an optional fraction, from `at`; advances `at`.
bool valid_time(std::string_view t, std::size_t& at) {
  int v = 0;
  if (!two_digits(t, at, 23, v) || at + 2 >= t.size() || t[at + 2] != ':' || !two_digits(t, at + 3, 59, v) ||
      at + 5 >= t.size() || t[at + 5] != ':' || !two_digits(t, at + 6, 60, v))
    return false;
  at += 8;
  if (at < t.size() && t[at] == '.') {
    const std::size_t start = ++at;
    while (at < t.size() && is_digit(t[at])) ++at;
    if (at == start) return false;
  }
  return true;
}

// Which check a bare token gets: one that starts like a date ("1979-") or a
// time ("07:") is held to the date-time rules, any other to the number rules.
bool looks_like_date_time(std::string_view t) {
  if (t.size() >= 10 && t[4] == '-' && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]))
    return true;
  return t.size() >= 3 && is_digit(t[0]) && is_digit(t[1]) && t[2] == ':';
}

// A local date, a local time, or a date and time with an optional offset.
bool valid_date_time(std::string_view t) {
  std::size_t at = 0;
  if (t.size() >= 10 && t[4] == '-') {
    if (!valid_date(t.substr(0, 10))) return false;
    if (t.size() == 10) return true;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
    at = 11;
    if (!valid_time(t, at)) return false;
    if (at == t.size()) return true;
    if ((t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) return true;
    int v = 0;
    return (t[at] == '+' || t[at] == '-') && at + 6 == t.size() && two_digits(t, at + 1, 23, v) && t[at + 3] == ':' &&
           two_digits(t, at + 4, 59, v);
  }
  return valid_time(t, at) && at == t.size();
}

}  // namespace

// The reader's failures are TomlError, not ProviderError, so it has its own
// early-return helpers (TOLO_TRY's shape), undefined again after the parser.
#define TRY(expr)                                     \
  do {                                                \
    if (auto tried_ = (expr); !tried_)                \
      return std::unexpected(std::move(tried_).error()); \
  } while (0)
#define TRY_VALUE(expr)                               \
  ({                                                  \
    auto tried_ = (expr);                             \
    if (!tried_) return std::unexpected(std::move(tried_).error()); \
    std::move(tried_).value();                        \
  })

// Reads the text once, front to back: the grammar, the definition rules
// (a small tree of the tables and keys defined so far), and the expressions
// with their spans and top-level keys.
class TomlParser {
 public:
  TomlParser(std::string_view text, std::size_t max_depth, TomlDocument& doc)
      : text_(text), max_depth_(max_depth), doc_(doc) {}

  std::expected<void, TomlError> run() {
    if (text_.size() > UINT32_MAX) return fail("the document is too large");
    nodes_.push_back(Node{NodeKind::table, true, false, {}, 0});   // the root
    nodes_.push_back(Node{NodeKind::value, false, false, {}, 0});  // every plain value
    // A byte-order mark is no part of the document; it is kept as it stands.
    if (starts(kByteOrderMark)) pos_ = doc_.body_ = static_cast<std::uint32_t>(kByteOrderMark.size());
    // Key/value lines name a top-level key only before the first header;
    // below one they belong to that header's section.
    bool in_root = true;
    while (pos_ < text_.size()) {
      TomlDocument::Expr expr;
      expr.begin = static_cast<std::uint32_t>(pos_);
      skip_blanks();
      if (at_end()) {
        expr.kind = TomlDocument::ExprKind::blank;
      } else if (peek() == '\n' || peek() == '\r') {
        expr.kind = TomlDocument::ExprKind::blank;
        TRY(newline());
      } else {
        if (peek() == '#') {
          expr.kind = TomlDocument::ExprKind::comment;
        } else if (peek() == '[') {
          TRY(header(expr));
          in_root = false;
        } else {
          expr.kind = TomlDocument::ExprKind::key_value;
          std::string top;
          TRY(key_value(current_, top));
          if (in_root) expr.top_key = std::move(top);
        }
        TRY(line_end());
      }
      expr.end = static_cast<std::uint32_t>(pos_);
      doc_.exprs_.push_back(std::move(expr));
    }
    finish();
    return {};
  }

 private:
  enum class NodeKind : std::uint8_t { table, inline_table, value, array_of_tables };
  struct Node {
    NodeKind kind;
    bool defined;  // by its own header (the root counts as defined)
    bool dotted;   // created by a dotted key
    std::map<std::string, std::uint32_t, std::less<>> children;
    std::uint32_t last_element;  // of an array of tables
  };
  static constexpr std::uint32_t kValue = 1;
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

  using Failure = std::unexpected<TomlError>;

  Failure fail(std::string message) const { return Failure(TomlError{std::move(message), pos_}); }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool starts(std::string_view what) const { return text_.substr(pos_, what.size()) == what; }

  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }

  // "\n" or "\r\n"; a lone carriage return is no line end in TOML.
  std::expected<void, TomlError> newline() {
    if (starts("\r\n")) pos_ += 2;
    else if (!at_end() && peek() == '\n') ++pos_;
    else return fail("expected the end of the line");
    return {};
  }

  // Blanks, an optional comment, then the line's end or the document's.
  std::expected<void, TomlError> line_end() {
    skip_blanks();
    if (!at_end() && peek() == '#') TRY(comment());
    if (at_end()) return {};
    return newline();
  }

  // From "#" to the line's end: tabs, printable ASCII and valid UTF-8; TOML
  // allows no other control character in a comment.
  std::expected<void, TomlError> comment() {
    ++pos_;
    while (!at_end()) {
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '\n' || starts("\r\n")) return {};
      if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
        ++pos_;
      } else if (c >= 0x80) {
        TRY(utf8());
      } else {
        return fail("control character in a comment");
      }
    }
    return {};
  }

  std::expected<void, TomlError> utf8(std::string* out = nullptr) {
    const std::size_t len = utf8_sequence_length(text_.substr(pos_));
    if (len == 0) return fail("invalid UTF-8");
    if (out) out->append(text_.substr(pos_, len));
    pos_ += len;
    return {};
  }

  // Blanks, line ends and comments, as they may stand between array elements.
  std::expected<void, TomlError> skip_array_space() {
    while (!at_end()) {
      if (is_blank(peek())) ++pos_;
      else if (peek() == '\n' || peek() == '\r') TRY(newline());
      else if (peek() == '#') TRY(comment());
      else break;
    }
    return {};
  }

  // --- keys

  std::expected<void, TomlError> simple_key(std::string& out) {
    if (at_end()) return fail("expected a key");
    if (peek() == '"') return basic_string(&out);
    if (peek() == '\'') return literal_string(&out);
    const std::size_t start = pos_;
    while (!at_end() && is_bare_key_char(peek())) ++pos_;
    if (pos_ == start) return fail("expected a key");
    out.assign(text_.substr(start, pos_ - start));
    return {};
  }

  // A simple or dotted key, and the blanks after it.
  std::expected<std::vector<std::string>, TomlError> key() {
    std::vector<std::string> parts;
    while (true) {
      parts.emplace_back();
      TRY(simple_key(parts.back()));
      skip_blanks();
      if (at_end() || peek() != '.') return parts;
      ++pos_;
      skip_blanks();
    }
  }

  // --- definitions

  std::uint32_t add(std::uint32_t parent, std::string name, Node node) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(std::move(node));
    nodes_[parent].children.emplace(std::move(name), index);
    return index;
  }

  // Walks the tables a header names before its last part, creating those
  // that do not exist yet; an array of tables leads to its last element.
  std::expected<std::uint32_t, TomlError> header_parent(const std::vector<std::string>& parts) {
    std::uint32_t node = 0;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      const auto found = nodes_[node].children.find(parts[k]);
      if (found == nodes_[node].children.end()) {
        node = add(node, parts[k], Node{NodeKind::table, false, false, {}, 0});
      } else if (nodes_[found->second].kind == NodeKind::table) {
        node = found->second;
      } else if (nodes_[found->second].kind == NodeKind::array_of_tables) {
        node = nodes_[found->second].last_element;
      } else {
        return fail(fmt::format("key `{}` is already defined as a value", parts[k]));
      }
    }
    return node;
  }

  // "[a.b]" or "[[a.b]]": the expression becomes a header of top-level key
  // "a", and the table it opens becomes where later key/value lines go.
  std::expected<void, TomlError> header(TomlDocument::Expr& expr) {
    ++pos_;
    const bool array = !at_end() && peek() == '[';
    if (array) ++pos_;
    skip_blanks();
    auto parts = key();
    if (!parts) return Failure(std::move(parts).error());
    if (at_end() || peek() != ']' || (array && !starts("]]"))) return fail("expected `]`");
    pos_ += array ? 2 : 1;
    expr.kind = array ? TomlDocument::ExprKind::array_table : TomlDocument::ExprKind::table;
    expr.top_key = parts->front();

    const std::uint32_t parent = TRY_VALUE(header_parent(*parts));
    const std::string& last = parts->back();
    const auto found = nodes_[parent].children.find(last);
    if (array) {
      std::uint32_t list = 0;
      if (found == nodes_[parent].children.end()) {
        list = add(parent, last, Node{NodeKind::array_of_tables, false, false, {}, 0});
      } else if (nodes_[found->second].kind == NodeKind::array_of_tables) {
        list = found->second;
      } else {
        return fail(fmt::format("key `{}` is already defined", last));
      }
      // Each [[k]] opens a new element; later headers and keys extend the
      // last one, as header_parent leads them there.
      const auto element = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{NodeKind::table, true, false, {}, 0});
      nodes_[list].last_element = element;
      current_ = element;
      return {};
    }
    if (found == nodes_[parent].children.end()) {
      current_ = add(parent, last, Node{NodeKind::table, true, false, {}, 0});
      return {};
    }
    Node& node = nodes_[found->second];
    // A table implied by an earlier header may be defined once; one made by
    // dotted keys, or already defined, may not.
    if (node.kind != NodeKind::table || node.defined || node.dotted)
      return fail(fmt::format("table `{}` is already defined", last));
    node.defined = true;
    current_ = found->second;
    return {};
  }

  // Defines `parts` = value in `table`: dotted keys create tables, and may
  // pass through tables no header defined; a header may not define those
  // afterwards.
  std::expected<void, TomlError> define(std::uint32_t table, const std::vector<std::string>& parts,
                                        std::uint32_t value) {
    std::uint32_t node = table;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      const auto found = nodes_[node].children.find(parts[k]);
      if (found == nodes_[node].children.end()) {
        node = add(node, parts[k], Node{NodeKind::table, false, true, {}, 0});
      } else if (nodes_[found->second].kind == NodeKind::table && !nodes_[found->second].defined) {
        node = found->second;
        nodes_[node].dotted = true;
      } else {
        return fail(fmt::format("key `{}` is already defined", parts[k]));
      }
    }
    if (nodes_[node].children.contains(parts.back()))
      return fail(fmt::format("key `{}` is already defined", parts.back()));
    nodes_[node].children.emplace(parts.back(), value);
    return {};
  }

  // "key = value" defined in `table`; `top` gets the key's first part, the
  // top-level key the line belongs to when it stands in the root.
  std::expected<void, TomlError> key_value(std::uint32_t table, std::string& top) {
    auto parts = key();
    if (!parts) return Failure(std::move(parts).error());
    if (at_end() || peek() != '=') return fail("expected `=`");
    ++pos_;
    skip_blanks();
    const std::uint32_t value = TRY_VALUE(parse_value(0));
    TRY(define(table, *parts, value));
    top = std::move(parts->front());
    return {};
  }

  // --- values

  // The node of the value: kValue for every value but an inline table.
  std::expected<std::uint32_t, TomlError> parse_value(std::size_t depth) {
    if (at_end() || peek() == '\n' || peek() == '\r' || peek() == '#') return fail("expected a value");
    switch (peek()) {
      case '"':
        TRY(starts("\"\"\"") ? multiline_string('"') : basic_string(nullptr));
        return kValue;
      case '\'':
        TRY(starts("'''") ? multiline_string('\'') : literal_string(nullptr));
        return kValue;
      case '[':
        TRY(array(depth + 1));
        return kValue;
      case '{':
        return inline_table(depth + 1);
      default:
        TRY(scalar());
        return kValue;
    }
  }

  // A bare value: true, false, a number or a date-time, read as one token.
  std::expected<void, TomlError> scalar() {
    const std::size_t start = pos_;
    while (!at_end() && is_scalar_char(peek())) ++pos_;
    // A date and a time may stand apart, separated by one blank.
    if (pos_ - start == 10 && looks_like_date_time(text_.substr(start, 10)) && pos_ + 3 < text_.size() &&
        peek() == ' ' && is_digit(text_[pos_ + 1]) && is_digit(text_[pos_ + 2]) && text_[pos_ + 3] == ':') {
      ++pos_;
      while (!at_end() && is_scalar_char(peek())) ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (token.empty()) return fail("expected a value");
    const bool valid = token == "true" || token == "false" ||
                       (looks_like_date_time(token) ? valid_date_time(token) : valid_number(token));
    if (!valid) {
      pos_ = start;
      return fail(fmt::format("invalid value `{}`", token));
    }
    return {};
  }

  std::expected<void, TomlError> escape(std::string* out) {
    ++pos_;
    if (at_end()) return fail("unterminated string");
    const char e = peek();
    ++pos_;
    char plain = 0;
    switch (e) {
      case 'b': plain = '\b'; break;
      case 't': plain = '\t'; break;
      case 'n': plain = '\n'; break;
      case 'f': plain = '\f'; break;
      case 'r': plain = '\r'; break;
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        char32_t cp = 0;
        for (std::size_t k = 0; k < digits; ++k, ++pos_) {
          if (at_end() || !is_hex(peek())) return fail("invalid escape");
          const char c = peek();
          cp = cp * 16 + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
          if (cp > 0x10FFFF) return fail("invalid escape");
        }
        // A surrogate is no character and could not be written as UTF-8.
        if (cp >= 0xD800 && cp <= 0xDFFF) return fail("invalid escape");
        if (out) append_utf8(*out, cp);
        return {};
      }
      default: return fail("invalid escape");
    }
    if (out) out->push_back(plain);
    return {};
  }

  // String text other than a quote, a backslash or a line's end: a run of
  // printable ASCII in one step, else one character.
  std::expected<void, TomlError> string_char(std::string* out) {
    const unsigned char c = static_cast<unsigned char>(peek());
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\'' && c != '\\') {
      std::size_t run = pos_ + 1;
      while (run < text_.size()) {
        const auto d = static_cast<unsigned char>(text_[run]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\'' || d == '\\') break;
        ++run;
      }
      if (out) out->append(text_.substr(pos_, run - pos_));
      pos_ = run;
      return {};
    }
    if (c >= 0x80) return utf8(out);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return fail("control character in a string");
    if (out) out->push_back(static_cast<char>(c));
    ++pos_;
    return {};
  }

  std::expected<void, TomlError> basic_string(std::string* out) {
    ++pos_;
    while (true) {
      if (at_end() || peek() == '\n' || peek() == '\r') return fail("unterminated string");
      if (peek() == '"') {
        ++pos_;
        return {};
      }
      if (peek() == '\\') TRY(escape(out));
      else TRY(string_char(out));
    }
  }

  std::expected<void, TomlError> literal_string(std::string* out) {
    ++pos_;
    while (true) {
      if (at_end() || peek() == '\n' || peek() == '\r') return fail("unterminated string");
      if (peek() == '\'') {
        ++pos_;
        return {};
      }
      TRY(string_char(out));
    }
  }

  // """...""" or '''...''': a line's end right after the opening is not
  // content; up to two quotes may end the content before the closing three.
  std::expected<void, TomlError> multiline_string(char quote) {
    pos_ += 3;
    if (starts("\r\n") || starts("\n")) TRY(newline());
    while (true) {
      if (at_end()) return fail("unterminated string");
      const char c = peek();
      if (c == quote) {
        std::size_t run = 0;
        while (!at_end() && peek() == quote) ++pos_, ++run;
        if (run >= 3) {
          if (run > 5) return fail("too many quotes at the end of a string");
          return {};
        }
      } else if (c == '\n' || c == '\r') {
        TRY(newline());
      } else if (c == '\\' && quote == '"') {
        // A backslash that ends a line trims the white space after it.
        std::size_t k = pos_ + 1;
        while (k < text_.size() && is_blank(text_[k])) ++k;
        if (k < text_.size() && (text_[k] == '\n' || text_.substr(k, 2) == "\r\n")) {
          pos_ = k;
          while (!at_end() && (is_blank(peek()) || peek() == '\n' || peek() == '\r')) {
            if (is_blank(peek())) ++pos_;
            else TRY(newline());
          }
        } else {
          TRY(escape(nullptr));
        }
      } else {
        TRY(string_char(nullptr));
      }
    }
  }

  // The depth bound keeps a hostile file from exhausting the stack.
  std::expected<void, TomlError> array(std::size_t depth) {
    if (depth > max_depth_) return fail("values nested too deeply");
    ++pos_;
    while (true) {
      TRY(skip_array_space());
      if (!at_end() && peek() == ']') break;
      TRY(parse_value(depth));
      TRY(skip_array_space());
      if (!at_end() && peek() == ',') {
        ++pos_;
        continue;
      }
      if (at_end() || peek() != ']') return fail("expected `,` or `]`");
      break;
    }
    ++pos_;
    return {};
  }

  // An inline table is a node of its own, defined whole: no later header
  // or dotted key may add to it.
  std::expected<std::uint32_t, TomlError> inline_table(std::size_t depth) {
    if (depth > max_depth_) return fail("values nested too deeply");
    ++pos_;
    const auto table = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(Node{NodeKind::inline_table, true, false, {}, 0});
    skip_blanks();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return table;
    }
    while (true) {
      auto parts = key();
      if (!parts) return Failure(std::move(parts).error());
      if (at_end() || peek() != '=') return fail("expected `=`");
      ++pos_;
      skip_blanks();
      const std::uint32_t value = TRY_VALUE(parse_value(depth));
      TRY(define(table, *parts, value));
      skip_blanks();
      if (!at_end() && peek() == ',') {
        ++pos_;
        skip_blanks();
        continue;
      }
      if (at_end() || peek() != '}') return fail("expected `,` or `}`");
      ++pos_;
      return table;
    }
  }

  // Section ends, the top-level items and their kinds, the newline spelling.
  // A section runs from its header to its last key/value line, so the
  // comments and blank lines after it stay outside it: the editor moves
  // sections whole and leaves those where they stand.
  void finish() {
    auto& exprs = doc_.exprs_;
    doc_.first_header_ = exprs.size();
    std::size_t header = exprs.size();
    for (std::size_t k = 0; k < exprs.size(); ++k) {
      const auto kind = exprs[k].kind;
      if (kind == TomlDocument::ExprKind::table || kind == TomlDocument::ExprKind::array_table) {
        if (doc_.first_header_ == exprs.size()) doc_.first_header_ = k;
        header = k;
        exprs[k].section_last = static_cast<std::uint32_t>(k);
      } else if (kind == TomlDocument::ExprKind::key_value && header != exprs.size()) {
        exprs[header].section_last = static_cast<std::uint32_t>(k);
      }
    }
    for (const auto& [name, index] : nodes_[0].children) {
      TomlItemKind kind = TomlItemKind::value;
      switch (nodes_[index].kind) {
        case NodeKind::table: kind = TomlItemKind::table; break;
        case NodeKind::inline_table: kind = TomlItemKind::inline_table; break;
        case NodeKind::array_of_tables: kind = TomlItemKind::array_of_tables; break;
        case NodeKind::value: break;
      }
      doc_.items_.emplace(name, kind);
    }
    if (const auto line_end = first_line_end(text_)) {
      doc_.has_newline_ = true;
      doc_.newline_ = *line_end;
    }
  }

  std::string_view text_;
  std::size_t max_depth_;
  TomlDocument& doc_;
  std::size_t pos_ = 0;
  std::vector<Node> nodes_;
  std::uint32_t current_ = 0;
};

#undef TRY
#undef TRY_VALUE

std::expected<TomlDocument, TomlError> TomlDocument::parse(std::string_view text, std::size_t max_depth) {
  TomlDocument doc;
  doc.text_ = text;
  if (auto parsed = TomlParser(text, max_depth, doc).run(); !parsed) return std::unexpected(std::move(parsed).error());
  return doc;
}

TomlItemKind TomlDocument::item_kind(std::string_view key) const {
  const auto found = items_.find(key);
  return found == items_.end() ? TomlItemKind::absent : found->second;
}

}  // namespace tolo::config_text
