#include "platform/config_text/json_root_editor.hpp"

#include "platform/config_text/line_ends.hpp"
#include "platform/json/writer.hpp"

namespace tolo::config_text {
namespace {

bool is_json_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool all_blank(std::string_view text) {
  for (char c : text)
    if (!is_json_blank(c)) return false;
  return true;
}

std::string_view trim_blank_front(std::string_view text) {
  std::size_t k = 0;
  while (k < text.size() && is_json_blank(text[k])) ++k;
  return text.substr(k);
}

std::string_view trim_blank_back(std::string_view text) {
  std::size_t k = text.size();
  while (k > 0 && is_json_blank(text[k - 1])) --k;
  return text.substr(0, k);
}

// 2 for "\r\n", 1 for "\n", else 0.
std::size_t newline_at(std::string_view text, std::size_t pos) {
  if (text.substr(pos, 2) == "\r\n") return 2;
  if (pos < text.size() && text[pos] == '\n') return 1;
  return 0;
}

// The end of the comment that starts at `pos` ("//" up to the line's end,
// "/*" past its "*/"), for text the reader has already accepted.
std::size_t comment_end(std::string_view text, std::size_t pos) {
  if (text[pos + 1] == '/') {
    const std::size_t eol = text.find('\n', pos);
    return eol == std::string_view::npos ? text.size() : eol;
  }
  const std::size_t close = text.find("*/", pos + 2);
  return close == std::string_view::npos ? text.size() : close + 2;
}

bool comment_at(std::string_view text, std::size_t pos) {
  return pos + 1 < text.size() && text[pos] == '/' && (text[pos + 1] == '/' || text[pos + 1] == '*');
}

// The first byte after white space and comments.
std::size_t skip_trivia(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    if (is_space(text[pos])) {
      ++pos;
    } else if (comment_at(text, pos)) {
      pos = comment_end(text, pos);
    } else {
      break;
    }
  }
  return pos;
}

// One past the closing quote of the string literal at `pos`.
std::size_t string_end(std::string_view text, std::size_t pos) {
  std::size_t k = pos + 1;
  while (k < text.size() && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
  return k + 1;
}

// When `rest` is what follows a member on its line: blanks, at most one
// comment that ends on that line, blanks and the line's end. Returns the
// length up to and including the line's end, or npos.
std::size_t rest_of_line(std::string_view rest) {
  std::size_t k = 0;
  while (k < rest.size() && is_json_blank(rest[k])) ++k;
  if (comment_at(rest, k)) {
    const std::size_t end = comment_end(rest, k);
    if (rest.substr(k, end - k).find('\n') != std::string_view::npos) return std::string_view::npos;
    k = end;
    while (k < rest.size() && is_json_blank(rest[k])) ++k;
  }
  const std::size_t nl = newline_at(rest, k);
  return nl == 0 ? std::string_view::npos : k + nl;
}

// The text left where a member was taken out: `gap` stood before it, `rest`
// after its comma, up to the next member. A member alone on its lines takes
// those lines, but for a comment after it on its last line, which stays on
// a line of its own; otherwise only the blanks that would now stand doubled
// or before a line's end go.
std::string close_gap(std::string_view gap, std::string_view rest) {
  const std::size_t nl = gap.rfind('\n');
  if (nl != std::string_view::npos && all_blank(gap.substr(nl + 1))) {
    const std::size_t line = rest_of_line(rest);
    if (line != std::string_view::npos) {
      std::string out(gap.substr(0, nl + 1));
      const std::string_view comment = trim_blank_front(rest.substr(0, line));
      if (newline_at(comment, 0) == 0) out.append(gap.substr(nl + 1)).append(comment);
      return out.append(rest.substr(line));
    }
  }
  const std::string_view tail = trim_blank_front(rest);
  const bool line_ends = newline_at(tail, 0) != 0;
  std::string out(line_ends ? trim_blank_back(gap) : gap);
  out.append(tail);
  return out;
}

// Whether `text` ends inside a "//" comment, which a line's end must close
// before anything else may follow.
bool ends_in_line_comment(std::string_view text) {
  std::size_t k = 0;
  while (k < text.size()) {
    if (!comment_at(text, k)) {
      ++k;
      continue;
    }
    const bool line = text[k + 1] == '/';
    k = comment_end(text, k);
    if (line && k == text.size()) return true;
  }
  return false;
}

// Appends the white space and comments `text` to those in `out`. Where
// `out` ends in a line comment, the text (or, when `closes`, the brace
// after it) must not carry on that line: it starts on the next, after the
// text's own line end when it brings one (and blanks before that go), else
// after `line_end`.
void append_trivia(std::string& out, std::string_view text, std::string_view line_end, bool closes = false) {
  if (text.empty() && !closes) return;
  if (ends_in_line_comment(out)) {
    const std::string_view from_line_end = trim_blank_front(text);
    if (newline_at(from_line_end, 0) != 0) text = from_line_end;
    else out.append(line_end);
  }
  out.append(text);
}

// The comments between a member's key and its value, with the white space
// around them, without the colon; empty when there is none.
std::string colon_comments(std::string_view colon) {
  if (colon.find('/') == std::string_view::npos) return {};
  std::string out(colon);
  std::size_t k = 0;
  while (k < out.size() && out[k] != ':') k = comment_at(out, k) ? comment_end(out, k) : k + 1;
  if (k < out.size()) out.erase(k, 1);
  return out;
}

// The newline that ends the line before `pos` (the one at `nl`).
std::string_view newline_before(std::string_view text, std::size_t nl) {
  return nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// The first newline's spelling in `text`, or "\n".
std::string_view first_newline(std::string_view text) {
  const std::size_t nl = text.find('\n');
  return nl == std::string_view::npos ? "\n" : newline_before(text, nl);
}

// Splits a gap into its comments (with the white space between them) and the
// white space after the last one.
std::pair<std::string_view, std::string_view> split_trailing_space(std::string_view gap) {
  std::size_t k = gap.size();
  while (k > 0 && is_space(gap[k - 1])) --k;
  return {gap.substr(0, k), gap.substr(k)};
}

bool ends_with_line_comment(std::string_view comments) {
  bool line = false;
  std::size_t k = 0;
  while (k < comments.size()) {
    if (comment_at(comments, k)) {
      line = comments[k + 1] == '/';
      k = comment_end(comments, k);
    } else {
      ++k;
    }
  }
  return line;
}

// A colon between blanks, nothing else.
bool plain_colon(std::string_view colon) {
  const std::string_view core = trim_blank_back(trim_blank_front(colon));
  return core == ":";
}

}  // namespace

std::optional<std::string_view> line_indent(std::string_view text, std::size_t offset) {
  std::size_t start = offset;
  while (start > 0 && is_json_blank(text[start - 1])) --start;
  if (start > 0 && text[start - 1] != '\n') return std::nullopt;
  return text.substr(start, offset - start);
}

JsonRootEditor::JsonRootEditor(std::string_view text, const json::Value& root, Layout layout)
    : layout_(layout), line_end_(first_line_end(text)) {
  const json::Object& object = root.as_object();
  const std::size_t close = root.end - 1;
  head_ = text.substr(0, root.begin + 1);
  foot_ = text.substr(close);
  std::size_t cursor = root.begin + 1;
  members_.reserve(object.members.size() + 1);
  for (const json::Member& m : object.members) {
    Member member;
    member.name = m.key;
    const std::size_t key_end = string_end(text, m.key_begin);
    member.gap = text.substr(cursor, m.key_begin - cursor);
    member.key = text.substr(m.key_begin, key_end - m.key_begin);
    member.colon = text.substr(key_end, m.value.begin - key_end);
    member.value = text.substr(m.value.begin, m.value.end - m.value.begin);
    const std::size_t next = skip_trivia(text, m.value.end);
    cursor = m.value.end;
    if (next < close && text[next] == ',') {
      member.after = text.substr(m.value.end, next - m.value.end);
      member.comma = true;
      cursor = next + 1;
    }
    link_last(std::move(member));
  }
  final_ = text.substr(cursor, close - cursor);
}

std::optional<JsonRootEditor> JsonRootEditor::reversible(std::string_view text, json::ReadOptions options) {
  options.duplicates = json::Duplicates::KeepAll;
  auto root = json::read(text, options);
  if (!root || !root->is_object()) return std::nullopt;
  return JsonRootEditor(text, *root, Layout::reversible);
}

void JsonRootEditor::link_last(Member member) {
  const std::size_t index = members_.size();
  member.prev = last_;
  if (last_ != npos) members_[last_].next = index;
  if (first_ == npos) first_ = index;
  last_ = index;
  index_.insert_or_assign(member.name, index);
  members_.push_back(std::move(member));
}

bool JsonRootEditor::contains(std::string_view name) const { return index_.contains(std::string(name)); }

std::optional<std::string_view> JsonRootEditor::value_text(std::string_view name) const {
  const auto found = index_.find(std::string(name));
  if (found == index_.end()) return std::nullopt;
  return std::string_view(members_[found->second].value);
}

bool JsonRootEditor::remove(std::string_view name) {
  const auto found = index_.find(std::string(name));
  if (found == index_.end()) return false;
  const std::size_t index = found->second;
  index_.erase(found);
  if (layout_ == Layout::reversible) {
    // Every copy, from the last one back, as each may hand what stood around
    // it to the member before or after it.
    for (std::size_t k = index; k != npos;) {
      const std::size_t prev = members_[k].prev;
      if (members_[k].name == name) remove_reversibly(k);
      k = prev;
    }
    return true;
  }
  Member& member = members_[index];
  const std::string_view line_end = line_end_.value_or("\n");
  if (member.next == npos) {
    // The last member, as `put` appends one: it goes with the white space
    // after the comments before it, and with its own comma or, without one,
    // the comma after the member before it. Every comment stays, a line
    // comment with a line's end after it.
    std::string rest;
    if (!member.comma && member.prev != npos) {
      Member& previous = members_[member.prev];
      rest = std::move(previous.after);
      previous.after.clear();
      previous.comma = false;
    }
    append_trivia(rest, split_trailing_space(member.gap).first, line_end);
    append_trivia(rest, colon_comments(member.colon), line_end);
    if (member.comma) append_trivia(rest, member.after, line_end);
    append_trivia(rest, final_, line_end, true);
    final_ = std::move(rest);
  } else {
    // Its own comma goes with it; the gap before it and what followed the
    // comma close up.
    std::string& following = members_[member.next].gap;
    following = close_gap(member.gap, colon_comments(member.colon) + member.after + following);
  }
  unlink_member(index);
  return true;
}

void JsonRootEditor::remove_reversibly(std::size_t index) {
  Member& member = members_[index];
  if (member.prev != npos) {
    // It goes with the comma before it: the member before takes over what
    // followed its value.
    Member& previous = members_[member.prev];
    previous.comma = member.comma;
    previous.after = std::move(member.after);
  } else if (member.next != npos) {
    // The first goes with the comma after it; the next one takes over what
    // stood between the brace and it.
    members_[member.next].gap = std::move(member.gap);
  }
  unlink_member(index);
}

void JsonRootEditor::unlink_member(std::size_t index) {
  Member& member = members_[index];
  if (member.prev != npos) members_[member.prev].next = member.next;
  else first_ = member.next;
  if (member.next != npos) members_[member.next].prev = member.prev;
  else last_ = member.prev;
  member.prev = member.next = npos;
}

void JsonRootEditor::put(std::string_view name, std::string_view value_text, std::string_view indent) {
  const bool tidy = layout_ == Layout::tidy;
  std::string value = tidy && line_end_ ? with_line_ends(value_text, *line_end_) : std::string(value_text);
  const auto found = index_.find(std::string(name));
  if (found != index_.end()) {
    members_[found->second].value = std::move(value);
    return;
  }
  if (tidy) append(name, value, indent);
  else append_reversibly(name, value);
}

void JsonRootEditor::append_reversibly(std::string_view name, std::string_view value_text) {
  Member added;
  added.name = name;
  json::write_string(name, added.key);
  added.value = value_text;
  added.colon = ":";
  if (last_ != npos) {
    // The comma straight after the last value, then that member's own line
    // break, indentation and colon.
    Member& last = members_[last_];
    added.gap = last.gap;
    added.colon = last.colon;
    last.comma = true;
  }
  link_last(std::move(added));
}

void JsonRootEditor::append(std::string_view name, std::string_view value_text, std::string_view indent) {
  Member added;
  json::write_string(name, added.key);
  added.value = value_text;
  // Comments after the last member stay before the new one; the white space
  // that closes the object stays before "}". The member brings only white
  // space before itself, and the comma after the value before it when that
  // has none, so that `remove` finds exactly what was added.
  const auto [comments, space] = split_trailing_space(final_);
  std::string gap(comments);
  if (last_ != npos) {
    Member& last = members_[last_];
    added.colon = plain_colon(last.colon) ? last.colon : ": ";
    const std::size_t nl = last.gap.rfind('\n');
    if (nl != std::string::npos) {
      std::string_view line = std::string_view(last.gap).substr(nl + 1);
      const std::size_t blanks = line.size() - trim_blank_front(line).size();
      gap.append(newline_before(last.gap, nl)).append(line.substr(0, blanks));
    } else if (ends_with_line_comment(comments)) {
      gap.append(first_newline(space));
    } else if (last_ != first_ && all_blank(last.gap)) {
      gap.append(last.gap);
    } else if (added.colon.find(' ') != std::string::npos) {
      gap.append(" ");
    }
    // A trailing comma stays the file's style: the new last member gets one.
    if (last.comma) added.comma = true;
    else last.comma = true;
  } else {
    added.colon = ": ";
    if (final_.find('\n') != std::string::npos) gap.append(first_newline(final_)).append(indent);
    else if (comments.empty()) gap = final_;  // "{ }" gets a blank on both sides
    else gap.append(" ");
  }
  final_ = space;
  added.gap = std::move(gap);
  added.name = name;
  link_last(std::move(added));
}

std::string JsonRootEditor::text() const {
  std::size_t size = head_.size() + final_.size() + foot_.size();
  for (std::size_t k = first_; k != npos; k = members_[k].next) {
    const Member& m = members_[k];
    size += m.gap.size() + m.key.size() + m.colon.size() + m.value.size() + m.after.size() + 1;
  }
  std::string out;
  out.reserve(size);
  out.append(head_);
  for (std::size_t k = first_; k != npos; k = members_[k].next) {
    const Member& m = members_[k];
    out.append(m.gap).append(m.key).append(m.colon).append(m.value);
    if (m.comma) out.append(m.after).append(",");
  }
  out.append(final_).append(foot_);
  return out;
}

}  // namespace tolo::config_text
