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
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"

namespace tolo::config_text {

class JsonRootEditor {
 public:
  // How what is added is laid out and what is removed closed up.
  //  - tidy, for a file the user edits by hand: the layout below, comments
  //    and trailing commas understood, values put with the file's line ends.
  //    A member put at the end and removed again gives the text back byte
  //    for byte: it brings only white space before itself (after the
  //    comments that end the object, which stay where they are) and one
  //    comma, and the removal of a last member takes exactly those.
  //  - reversible, for members lent to a user's strict JSON file and handed
  //    back: a new member follows the last value straight after a comma,
  //    with the last member's line break, indentation and colon; a removed
  //    member takes the comma before it with it (the first one the comma
  //    after it), and nothing else. Adding a member and removing it again
  //    gives the text back byte for byte. Values are put as given. A
  //    repeated member counts by its last value, and removal takes every
  //    copy.
  enum class Layout : std::uint8_t { tidy, reversible };

  // `root` is what json::read gave for `text`; it must be an object, with
  // names that are unique for the tidy layout (a read that refuses
  // duplicates).
  JsonRootEditor(std::string_view text, const json::Value& root, Layout layout = Layout::tidy);

  // The text as an editor of the reversible layout, or none when it is not
  // one JSON object under the strict reader's rules and `options` (whose
  // duplicate policy is ignored: a repeated member is kept).
  static std::optional<JsonRootEditor> reversible(std::string_view text, json::ReadOptions options);

  bool contains(std::string_view name) const;

  // The source text of the member's value (the last one when the name
  // repeats), or none when there is no such member.
  std::optional<std::string_view> value_text(std::string_view name) const;

  // Tidy: removes the member and one comma, and keeps every comment outside
  // its value, each line comment still ended by a line's end. The last
  // member takes the white space between the comments before it and its
  // key, and its own comma or, without one, the comma after the member
  // before it. Any other takes the comma after it; when it stands alone on
  // its lines it takes those lines but for a comment trailing on the last,
  // which keeps a line of its own, and when it shares a line it leaves the
  // rest of the line. Reversible: as said above. Gives whether there was
  // such a member.
  bool remove(std::string_view name);

  // Gives the member `name` the value `value_text` (the source text of one
  // JSON value, spliced as it is but, in the tidy layout, for its line
  // ends, which become the file's): in place when the member exists, else
  // as a new member after the last one. Tidy: laid out like that one (its
  // line indentation, its colon, a trailing comma when it has one), after
  // the comments that follow it; `indent` is the indentation of a member
  // put into an empty object spread over lines.
  void put(std::string_view name, std::string_view value_text, std::string_view indent = "  ");

  bool empty() const { return first_ == npos; }
  std::string text() const;

 private:
  struct Member {
    std::string name;   // as the reader decoded it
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
  void append_reversibly(std::string_view name, std::string_view value_text);
  void remove_reversibly(std::size_t index);
  void link_last(Member member);
  void unlink_member(std::size_t index);

  Layout layout_ = Layout::tidy;
  std::optional<std::string_view> line_end_;  // the file's, for the text put in
  std::string head_;   // the text up to and including "{"
  std::string final_;  // after the last member (after its comma, when it has one) up to "}"
  std::string foot_;   // "}" and what follows it
  std::vector<Member> members_;
  std::unordered_map<std::string, std::size_t> index_;  // the last member of each name
  std::size_t first_ = npos;
  std::size_t last_ = npos;
};

// The blanks and tabs before `offset` on its line, when nothing else stands
// there; none when `offset` shares its line with other text.
std::optional<std::string_view> line_indent(std::string_view text, std::size_t offset);

}  // namespace tolo::config_text
