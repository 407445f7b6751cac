#pragma once
// Edits the members of a JSON document's root object as spans of its text:
// a member's value is replaced by other source text, a member is removed
// with exactly one of its neighbouring commas, a new member is appended
// after the last one. Every byte outside the touched members (white space,
// comments, the user's own layout) is printed back as it was.
//
// The editor stands on json::read: the caller reads the text (with the
// comment and trailing-comma options the file's kind allows) and hands over
// the root value, whose value and key offsets locate each member.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json/value.hpp"

namespace tolo::config_text {

class JsonRootEditor {
 public:
  // `root` is what json::read gave for `text`; it must be an object whose
  // member names are unique (a read that refuses duplicates).
  JsonRootEditor(std::string_view text, const json::Value& root);

  bool contains(std::string_view name) const;

  // Removes the member and one comma: the one after it, or, for a last
  // member without one, the one before it. A member that stands alone on
  // its lines takes those lines with it, a comment trailing on its last line
  // included; one that shares a line leaves the rest of the line.
  bool remove(std::string_view name);

  // Gives the member `name` the value `value_text` (the source text of one
  // JSON value, spliced as it is but for its line ends, which become the
  // file's): in place when the member exists, else as
  // a new member after the last one, laid out like that one (its line
  // indentation, its colon, a trailing comma when it has one). `indent` is
  // the indentation of a member put into an empty object spread over lines.
  void put(std::string_view name, std::string_view value_text, std::string_view indent = "  ");

  std::string text() const;

 private:
  struct Member {
    std::string gap;    // before the key: after "{" or after the previous comma
    std::string key;    // the key as written, quotes included
    std::string colon;  // between the key and the value
    std::string value;
    std::string after;  // between the value and its comma (when it has one)
    bool comma = false;
    std::size_t prev = npos;
    std::size_t next = npos;
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  void append(std::string_view name, std::string_view value_text, std::string_view indent);
  void unlink(std::size_t index);

  std::optional<std::string_view> line_end_;  // the file's, for the text put in
  std::string head_;   // the text up to and including "{"
  std::string final_;  // after the last member (after its comma, when it has one) up to "}"
  std::string foot_;   // "}" and what follows it
  std::vector<Member> members_;
  std::unordered_map<std::string, std::size_t> index_;
  std::size_t first_ = npos;
  std::size_t last_ = npos;
};

// The blanks and tabs before `offset` on its line, when nothing else stands
// there; none when `offset` shares its line with other text.
std::optional<std::string_view> line_indent(std::string_view text, std::size_t offset);

}  // namespace tolo::config_text
