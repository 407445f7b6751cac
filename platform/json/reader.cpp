/*
 * Reads JSON text into a tree of values by recursive descent, in one pass with a single position
 * that only moves forward. read() makes a Reader for one text; run() checks the size, then
 * parse_value() picks a parser by the first byte, and the array and object parsers call back into
 * it for their contents. On success a parser leaves the position just past what it read. The first
 * fault ends the reading and travels up through the returned std::expected, already carrying its
 * line and column. Size, value count and nesting are bounded by the options.
 */
#include "platform/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "platform/unicode.hpp"

namespace tolo::json {
namespace {

// Leaves the calling function with the fault when skipping fails, as on an unclosed or badly
// encoded comment. It holds a return, so it fits only functions whose result can be built from a
// std::unexpected<ReadError>.
#define SKIP_WS()                                          \
  do {                                                     \
    if (auto skipped_ = skip_ws(); !skipped_)              \
      return std::unexpected(std::move(skipped_).error()); \
  } while (0)

// Holds the state for one text. The position and the count of values run on through nested parsers
// and are not reset, so an object serves for a single run(). Text and options are not copied and
// must outlive it.
class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

  std::expected<Value, ReadError> run() {
    if (text_.size() > options_.max_bytes)
      return beyond(Bound::bytes, fail_at(0, fmt::format("document is larger than {} bytes", options_.max_bytes)));
    // The offsets kept in values and members are 32 bits wide, so a longer text could not be
    // placed even where max_bytes would allow it.
    if (text_.size() > UINT32_MAX) return fail_at(0, "document is too large to be read");
    SKIP_WS();
    auto value = parse_value(0);
    if (!value) return value;
    SKIP_WS();
    if (pos_ != text_.size()) return fail_here("trailing characters");
    return value;
  }

 private:
  std::unexpected<ReadError> fail_at(std::size_t offset, std::string message) {
    return std::unexpected(located_error(text_, offset, std::move(message)));
  }
  // The offending byte counts as consumed, as a reader that has just looked at it.
  std::unexpected<ReadError> fail_here(std::string message) {
    // The offset just past a byte is also its column counted from one: in `[x` the bad byte is at
    // 1, the fault gets offset 2 and reads column 2. At the end of the text there is no byte to
    // consume, so the offset stays at the size.
    return fail_at(pos_ < text_.size() ? pos_ + 1 : pos_, std::move(message));
  }
  // Tags a fault with the limit that was hit, so a caller can tell a document beyond the bounds
  // from malformed text without comparing messages.
  static std::unexpected<ReadError> beyond(Bound bound, std::unexpected<ReadError> failure) {
    failure.error().bound = bound;
    return failure;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // White space, and comments when they are allowed. A comment's text must
  // be UTF-8 like the rest of the document.
  std::expected<void, ReadError> skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '/' && options_.comments && pos_ + 1 < text_.size() &&
                 (text_[pos_ + 1] == '/' || text_[pos_ + 1] == '*')) {
        const bool line = text_[pos_ + 1] == '/';
        pos_ += 2;
        while (true) {
          if (at_end()) {
            if (line) break;
            return fail_here("EOF while parsing a comment");
          }
          if (line && peek() == '\n') break;
          if (!line && text_.substr(pos_, 2) == "*/") {
            pos_ += 2;
            break;
          }
          const std::size_t len = utf8_sequence_length(text_.substr(pos_));
          if (len == 0) return fail_here("invalid unicode code point");
          pos_ += len;
        }
      } else {
        break;
      }
    }
    return {};
  }

  std::expected<Value, ReadError> parse_value(std::size_t depth) {
    if (at_end()) return fail_here("EOF while parsing a value");
    // Containers count as well as what they hold, while member names do not: `[1,2]` is three
    // values. The count is raised before the test, so exactly max_values are accepted.
    if (++values_ > options_.max_values)
      return beyond(Bound::values, fail_here(fmt::format("more than {} values", options_.max_values)));
    const std::size_t start = pos_;
    std::expected<Value, ReadError> result;
    switch (peek()) {
      case 'n': result = literal("null", Value(nullptr)); break;
      case 't': result = literal("true", Value(true)); break;
      case 'f': result = literal("false", Value(false)); break;
      case '"': {
        auto s = parse_string();
        if (!s) return std::unexpected(s.error());
        result = Value(std::move(*s));
        break;
      }
      // Only containers add depth, and the outermost is at depth 1: with max_depth 2, `[[1]]` is
      // read and a third nested bracket is refused.
      case '[': result = parse_array(depth + 1); break;
      case '{': result = parse_object(depth + 1); break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
          result = parse_number();
        else
          return fail_here("expected value");
    }
    // The span runs from the first byte of the value to just past its last, without the blanks
    // around it. ObjectText cuts its pieces by it, and decoding faults are placed at its end.
    if (result) {
      result->begin = static_cast<std::uint32_t>(start);
      result->end = static_cast<std::uint32_t>(pos_);
    }
    return result;
  }

  // A text that stops inside the word is reported as an early end, a differing byte as a wrong
  // word. What follows the word is left to the caller: `nullx` at top level fails there as
  // trailing characters.
  std::expected<Value, ReadError> literal(std::string_view word, Value value) {
    for (char c : word) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (peek() != c) return fail_here("expected ident");
      ++pos_;
    }
    return value;
  }

  std::expected<Value, ReadError> parse_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end() || !is_digit(peek())) return fail_here("invalid number");
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return fail_here("invalid number");
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end() || !is_digit(peek())) return fail_here("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return fail_here("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    Number n;
    n.text = std::string(text_.substr(start, pos_ - start));
    const char* first = n.text.data();
    const char* last = first + n.text.size();
    if (integral) {
      std::uint64_t magnitude = 0;
      // The sign is stepped over because the magnitude is read unsigned. `18446744073709551616`,
      // one past the 64-bit range, gives an error here and goes on to become a double.
      auto [ptr, ec] = std::from_chars(first + (negative ? 1 : 0), last, magnitude);
      if (ec == std::errc() && ptr == last) {
        if (!negative) {
          n.kind = Number::Kind::Unsigned;
          n.u = magnitude;
          return Value(std::move(n));
        }
        if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
          n.kind = Number::Kind::Negative;
          // The subtraction wraps in unsigned arithmetic and so cannot overflow: a magnitude of 5
          // becomes 2^64 - 5, which converts to -5, and 2^63 gives the smallest 64-bit integer,
          // whose magnitude has no signed form.
          n.i = static_cast<std::int64_t>(0 - magnitude);
          return Value(std::move(n));
        }
      }
      // Out of the integer ranges (or negative zero): a double, like any
      // other reader without arbitrary precision.
    }
    n.kind = Number::Kind::Float;
    // The grammar alone decides what is a number: one beyond the double
    // range is kept by its text, with the nearest double as its value.
    auto [ptr, ec] = std::from_chars(first, last, n.f);
    // On this error std::from_chars leaves its output untouched, so the value has to be set here.
    if (ec == std::errc::result_out_of_range) {
      n.beyond_double = true;
      n.f = nearest_beyond_range(n.text);
    } else if (ec != std::errc() || ptr != last) {
      return fail_at(pos_, "invalid number");
    }
    return Value(std::move(n));
  }

  // The double nearest a number of valid JSON text that lies beyond the
  // double range: infinity when its magnitude is at least one (above the
  // largest double), zero when it is below one (under the smallest), signed.
  static double nearest_beyond_range(std::string_view t) {
    const bool negative = t.front() == '-';
    if (negative) t.remove_prefix(1);
    const std::size_t e = t.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view digits = t.substr(e + 1);
      const bool below = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
      // The cap is applied at every digit, so an exponent of any length stays within the integer's
      // range.
      for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
      if (below) exponent = -exponent;
      t = t.substr(0, e);
    }
    // The decimal place of the first digit that is not zero: the integer
    // part has no leading zero, so only a "0." number starts further right.
    long long place = 0;
    // For `123.4` the dot is at 3 and the place is 2; for `0.001` the dot is at 1, the first
    // nonzero digit at 4, and the place is -3.
    const std::size_t dot = t.find('.');
    if (t.front() != '0') {
      place = static_cast<long long>(dot == std::string_view::npos ? t.size() : dot) - 1;
    } else if (dot != std::string_view::npos) {
      const std::size_t first = t.find_first_not_of('0', dot + 1);
      place = -static_cast<long long>(first == std::string_view::npos ? 0 : first - dot);
    }
    // The sum is the power of ten of the leading digit: `1e400` gives 0 + 400 and so infinity,
    // `0.001e-400` gives -3 - 400 and so zero.
    const double magnitude = place + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::expected<unsigned, ReadError> hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_here("EOF while parsing a string");
      char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return fail_here("invalid escape");
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  // Must be called at the opening quote, which is skipped without a check. The result has its
  // escapes resolved, so places in the source have to come from the position, not from the length
  // of the result.
  std::expected<std::string, ReadError> parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return fail_here("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (at_end()) return fail_here("EOF while parsing a string");
        char e = peek();
        ++pos_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto unit = hex4();
            if (!unit) return std::unexpected(unit.error());
            char32_t cp = *unit;
            // hex4() has already moved past the digits, so the position itself is just after the
            // escape; fail_here would count one byte too many.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(pos_, "lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (text_.substr(pos_, 2) != "\\u") return fail_at(pos_, "lone leading surrogate in hex escape");
              pos_ += 2;
              auto low = hex4();
              if (!low) return std::unexpected(low.error());
              if (*low < 0xDC00 || *low > 0xDFFF) return fail_at(pos_, "lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default: return fail_at(pos_, "invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        // Plain ASCII up to the next quote, escape or control goes in one piece.
        std::size_t run = pos_ + 1;
        while (run < text_.size()) {
          const auto d = static_cast<unsigned char>(text_[run]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++run;
        }
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;
        continue;
      }
      std::size_t len = utf8_sequence_length(text_.substr(pos_));
      if (len == 0) return fail_here("invalid unicode code point");
      out.append(text_.substr(pos_, len));
      pos_ += len;
    }
  }

  std::expected<Value, ReadError> parse_array(std::size_t depth) {
    if (depth > options_.max_depth) return beyond(Bound::depth, fail_here("recursion limit exceeded"));
    ++pos_;
    Array items;
    SKIP_WS();
    if (at_end()) return fail_here("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return Value(std::move(items));
    }
    while (true) {
      auto item = parse_value(depth);
      if (!item) return item;
      items.push_back(std::move(*item));
      SKIP_WS();
      if (at_end()) return fail_here("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        SKIP_WS();
        // The closing bracket is looked for only after a comma that followed an item, so `[,]`
        // fails for want of a value even where trailing commas are allowed.
        if (!at_end() && peek() == ']') {
          if (!options_.trailing_commas) return fail_here("trailing comma");
          ++pos_;
          return Value(std::move(items));
        }
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return Value(std::move(items));
      }
      return fail_here("expected `,` or `]`");
    }
  }

  std::expected<Value, ReadError> parse_object(std::size_t depth) {
    if (depth > options_.max_depth) return beyond(Bound::depth, fail_here("recursion limit exceeded"));
    ++pos_;
    Object object;
    std::unordered_map<std::string, std::size_t> index;  // only for large objects
    SKIP_WS();
    if (at_end()) return fail_here("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return Value(std::move(object));
    }
    while (true) {
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() != '"') return fail_here("key must be a string");
      const std::size_t key_begin = pos_;
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      const std::size_t key_end = pos_;
      SKIP_WS();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() != ':') return fail_here("expected `:`");
      ++pos_;
      SKIP_WS();
      auto value = parse_value(depth);
      if (!value) return value;

      std::size_t existing = find_member(object, index, *key);
      if (existing != npos && options_.duplicates != Duplicates::KeepAll) {
        if (options_.duplicates == Duplicates::Refuse)
          return fail_at(key_end, fmt::format("duplicate field `{}`", *key));
        // The member stays where the name first stood and keeps that key_begin, while the value
        // and its offsets come from the later one: `{"a":1,"b":2,"a":3}` gives a = 3, then b = 2.
        object.members[existing].value = std::move(*value);
      } else {
        // Up to 16 members are searched by a plain scan. Adding the 17th enters the 16 before it
        // into the map, and from then on each new one. emplace keeps the first position of a
        // repeated name, the one the scan would find.
        if (!index.empty() || object.members.size() >= kIndexThreshold) {
          if (index.empty())
            for (std::size_t k = 0; k < object.members.size(); ++k) index.emplace(object.members[k].key, k);
          // The name is copied here, before the push below moves it away.
          index.emplace(*key, object.members.size());
        }
        object.members.push_back(Member{std::move(*key), std::move(*value), static_cast<std::uint32_t>(key_begin)});
      }

      SKIP_WS();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        SKIP_WS();
        if (!at_end() && peek() == '}') {
          if (!options_.trailing_commas) return fail_here("trailing comma");
          ++pos_;
          return Value(std::move(object));
        }
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return Value(std::move(object));
      }
      return fail_here("expected `,` or `}`");
    }
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t kIndexThreshold = 16;

  static std::size_t find_member(const Object& object, const std::unordered_map<std::string, std::size_t>& index,
                                 const std::string& key) {
    if (!index.empty()) {
      auto it = index.find(key);
      return it == index.end() ? npos : it->second;
    }
    for (std::size_t k = 0; k < object.members.size(); ++k)
      if (object.members[k].key == key) return k;
    return npos;
  }

  std::string_view text_;
  const ReadOptions& options_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
};

#undef SKIP_WS

}  // namespace

std::string ReadError::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

LineColumn line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return {line, offset - line_start};
}

// The place is found by scanning from the start of the text, so it is worked out when a fault is
// built rather than tracked while reading.
ReadError located_error(std::string_view text, std::size_t offset, std::string message) {
  LineColumn lc = line_column(text, offset);
  return ReadError{std::move(message), offset, lc.line, lc.column};
}

std::expected<Value, ReadError> read(std::string_view text, const ReadOptions& options) {
  return Reader(text, options).run();
}

}  // namespace tolo::json
