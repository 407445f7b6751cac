#pragma once
// Edits of the top-level members of a JSON object held as text, leaving every
// byte the edit does not touch as it was: a value replaced in place, a member
// appended after the last one, a member removed with its separating comma.
// Appending a member and removing it again gives back the text exactly, so a
// file the user wrote by hand can be lent to the provider and handed back.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.hpp"

namespace tolo::json {

class ObjectText {
 public:
  // The text as an object, or none when it is not one JSON object under the
  // strict reader's rules and `options` (whose duplicate policy is ignored:
  // a repeated member is kept, and its last value is the one that counts).
  static std::optional<ObjectText> parse(std::string_view text, ReadOptions options);

  // The source text of the member's value (the last one when the name
  // repeats), or none when there is no such member.
  std::optional<std::string_view> value_text(std::string_view key) const;

  // Puts `value` (the text of one JSON value) as the member's value: in place
  // of the last one when the member is there, else as a new last member.
  void set(std::string_view key, std::string value);

  // Removes every member of that name. Gives whether there was one.
  bool erase(std::string_view key);

  bool empty() const { return members_.empty(); }
  std::string text() const;

 private:
  // One member: what stands between the previous member's value (or the
  // opening brace) and its key, the key through the colon and the blanks
  // after it, and the value.
  struct Member {
    std::string key;
    std::string before;
    std::string key_text;
    std::string value;
  };

  Member* find_last(std::string_view key);

  std::string head_;  // through the opening brace
  std::vector<Member> members_;
  std::string tail_;  // from the end of the last value (or after the brace)
};

}  // namespace tolo::json
