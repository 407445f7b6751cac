// The TOML span editor: withdraws and contributes a top-level key's item in
// a document the reader (toml_reader.cpp) cut into expressions, by marking
// expressions taken out and noting text to insert before an expression;
// print() then copies the text span by span. What it promises:
//  - every byte it does not take out is printed as it was, in its place:
//    the user's comments, blank lines, line ends, a byte-order mark and a
//    missing final line end included;
//  - a contribution brings its own separators (one empty line laid out with
//    it) and never takes one of the user's blank lines for its own;
//  - withdrawing it, in a later run that knows only the file and the key,
//    takes exactly what the contribution added, so the user's bytes come
//    back as they were. Putting a key the document already holds puts the
//    new item where the old one stood (a caller updating its contribution
//    withdraws it and prints first, so the update adds what a fresh one
//    would).

#include "platform/config_text/toml_document.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/config_text/line_ends.hpp"

namespace tolo::config_text {

// An expression that defines part of `key`'s item and is still in the
// document: one of its root key/value lines or one of its section headers.
bool TomlDocument::belongs(const Expr& expr, std::size_t index, std::string_view key) const {
  if (expr.deleted || expr.top_key != key) return false;
  if (expr.kind == ExprKind::key_value) return is_root(index);
  return expr.kind == ExprKind::table || expr.kind == ExprKind::array_table;
}

// A blank line of nothing but its line's end, as `put` separates with.
bool TomlDocument::empty_line(std::size_t index) const {
  if (index >= exprs_.size()) return false;
  const Expr& expr = exprs_[index];
  if (expr.deleted || expr.kind != ExprKind::blank) return false;
  const std::string_view line = text_.substr(expr.begin, expr.end - expr.begin);
  return line == "\n" || line == "\r\n";
}

// The nearest expression before (after) `index` that is not taken out, or
// npos.
std::size_t TomlDocument::kept_before(std::size_t index) const {
  while (index > 0)
    if (!exprs_[--index].deleted) return index;
  return npos;
}

std::size_t TomlDocument::kept_after(std::size_t index) const {
  while (++index < exprs_.size())
    if (!exprs_[index].deleted) return index;
  return npos;
}

// The item's parts in document order. Parts of one kind (root lines, or
// sections) with nothing but blank lines and comments between them make one
// run, so that those lines leave with the item: they were laid out with it.
std::vector<TomlDocument::Run> TomlDocument::runs(std::string_view key) const {
  std::vector<Run> out;
  for (std::size_t k = 0; k < exprs_.size(); ++k) {
    if (!belongs(exprs_[k], k, key)) continue;
    const bool root = exprs_[k].kind == ExprKind::key_value;
    Run run{k, root ? k : exprs_[k].section_last, root};
    while (true) {
      std::size_t next = run.last + 1;
      while (next < exprs_.size() && (exprs_[next].deleted || exprs_[next].kind == ExprKind::blank ||
                                      exprs_[next].kind == ExprKind::comment))
        ++next;
      if (next == exprs_.size() || !belongs(exprs_[next], next, key) ||
          (exprs_[next].kind == ExprKind::key_value) != root)
        break;
      run.last = root ? next : exprs_[next].section_last;
    }
    out.push_back(run);
    k = run.last;
  }
  return out;
}

// Marks the item's runs as taken out; print() skips them.
std::vector<TomlDocument::Run> TomlDocument::take_out(std::string_view key) {
  std::vector<Run> found = runs(key);
  for (const Run& run : found)
    for (std::size_t m = run.first; m <= run.last; ++m) exprs_[m].deleted = true;
  return found;
}

// The empty line `put` brought with each run, found again from what stands
// around it. Sections go first: the empty line before them may be what
// root lines above them would otherwise take for the one after themselves.
void TomlDocument::drop_separators(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    if (run.root) continue;
    if (run.first > 0 && empty_line(run.first - 1)) exprs_[run.first - 1].deleted = true;
    else if (kept_before(run.first) == npos && empty_line(run.last + 1)) exprs_[run.last + 1].deleted = true;
  }
  // Root lines put below other root key/value lines came without an empty
  // line (they follow the last one directly), so only a run with no kept
  // root key/value line above it may take one.
  std::size_t first_root_key = 0;
  while (first_root_key < first_header_ &&
         (exprs_[first_root_key].deleted || exprs_[first_root_key].kind != ExprKind::key_value))
    ++first_root_key;
  for (const Run& run : runs) {
    if (!run.root || first_root_key < run.first) continue;
    const std::size_t after = kept_after(run.last);
    if (empty_line(after)) {
      const std::size_t next = kept_after(after);
      if (next != npos && exprs_[next].kind != ExprKind::blank) {
        exprs_[after].deleted = true;
        continue;
      }
    }
    const std::size_t before = kept_before(run.first);
    if (before != npos && empty_line(before)) exprs_[before].deleted = true;
  }
}

bool TomlDocument::remove(std::string_view key) {
  const auto found = items_.find(key);
  if (found == items_.end()) return false;
  items_.erase(found);
  drop_separators(take_out(key));
  return true;
}

// The text of the expressions `spans` name, in order; what stood between two
// of them is kept when it is only blank lines and comments.
std::string TomlDocument::joined(const Spans& spans) const {
  std::string out;
  for (std::size_t s = 0; s < spans.size(); ++s) {
    const auto [first, last] = spans[s];
    if (s > 0) {
      const std::size_t previous = spans[s - 1].second;
      bool trivia = true;
      for (std::size_t m = previous + 1; m < first; ++m)
        trivia = trivia && (exprs_[m].kind == ExprKind::blank || exprs_[m].kind == ExprKind::comment);
      if (trivia) out.append(text_.substr(exprs_[previous].end, exprs_[first].begin - exprs_[previous].end));
    }
    out.append(text_.substr(exprs_[first].begin, exprs_[last].end - exprs_[first].begin));
  }
  if (!out.empty() && out.back() != '\n') out.append(newline_);
  return out;
}

TomlDocument::Parts TomlDocument::parts(std::string_view key) const {
  Spans root;
  Spans sections;
  for (std::size_t k = 0; k < exprs_.size(); ++k) {
    if (!belongs(exprs_[k], k, key)) continue;
    if (exprs_[k].kind == ExprKind::key_value) {
      root.emplace_back(k, k);
    } else {
      sections.emplace_back(k, exprs_[k].section_last);
      k = exprs_[k].section_last;
    }
  }
  return Parts{joined(root), joined(sections)};
}

// Where new root key/value lines go: after the last one, else before the
// first header and the comments directly above it, else at the end.
std::size_t TomlDocument::root_anchor(Placement& placement) const {
  for (std::size_t k = first_header_; k > 0; --k) {
    if (exprs_[k - 1].deleted || exprs_[k - 1].kind != ExprKind::key_value) continue;
    placement = Placement::in_place;
    return k;
  }
  std::size_t header = first_header_;
  while (header < exprs_.size() && (exprs_[header].deleted || (exprs_[header].kind != ExprKind::table &&
                                                               exprs_[header].kind != ExprKind::array_table)))
    ++header;
  if (header < exprs_.size()) {
    while (header > 0 && !exprs_[header - 1].deleted && exprs_[header - 1].kind == ExprKind::comment) --header;
    placement = Placement::before_headers;
    return header;
  }
  placement = Placement::at_end;
  return exprs_.size();
}

void TomlDocument::put(std::string_view key, const TomlDocument& source) {
  Parts parts = source.parts(key);
  // The item's lines take the file's line ends; a file without any takes
  // the item's.
  if (has_newline_) {
    parts.root = with_line_ends(parts.root, newline_);
    parts.sections = with_line_ends(parts.sections, newline_);
  } else if (source.has_newline_) {
    newline_ = source.newline_;
  }
  std::size_t first_root = npos;
  std::size_t first_section = npos;
  if (items_.contains(key)) {
    // A part that does not come back where it stood goes with its separator.
    std::vector<Run> gone;
    for (const Run& run : take_out(key)) {
      std::size_t& first = run.root ? first_root : first_section;
      first = std::min(first, run.first);
      if ((run.root ? parts.root : parts.sections).empty()) gone.push_back(run);
    }
    drop_separators(gone);
  }
  if (!parts.root.empty()) {
    Placement placement = Placement::in_place;
    std::size_t anchor = first_root != npos ? first_root : root_anchor(placement);
    // Never below a header, the new sections' own included.
    if (first_section < anchor) {
      anchor = first_section;
      placement = Placement::before_headers;
    }
    insertions_.push_back(Insertion{anchor, placement, std::move(parts.root)});
  }
  if (!parts.sections.empty()) {
    const bool in_place = first_section != npos;
    insertions_.push_back(Insertion{in_place ? first_section : exprs_.size(),
                                    in_place ? Placement::in_place : Placement::at_end, std::move(parts.sections)});
  }
  items_.insert_or_assign(std::string(key), source.item_kind(key));
}

// The kept expressions in order with the insertions between them. Only the
// separators the insertions' placements call for are added; nothing else is
// written that the text did not hold.
std::string TomlDocument::print() const {
  std::vector<const Insertion*> pending;
  std::size_t size = text_.size();
  for (const Insertion& insertion : insertions_) {
    pending.push_back(&insertion);
    size += insertion.text.size() + 2 * newline_.size();
  }
  // Stable: insertions at one anchor print in the order they were put,
  // which keeps an item's root lines above its sections and new items in
  // the order they came.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Insertion* a, const Insertion* b) { return a->anchor < b->anchor; });
  std::string out;
  out.reserve(size);
  out.append(text_.substr(0, body_));
  const auto body_empty = [&] { return out.size() == body_; };
  std::size_t next = 0;
  // Prints the insertions anchored before `limit`, each on lines of its own
  // and with its own separator.
  const auto insert_before = [&](std::size_t limit) {
    for (; next < pending.size() && pending[next]->anchor < limit; ++next) {
      const Insertion& insertion = *pending[next];
      if (!body_empty() && out.back() != '\n') out.append(newline_);
      if (insertion.placement == Placement::at_end && !body_empty()) out.append(newline_);
      out.append(insertion.text);
      if (insertion.placement == Placement::before_headers) out.append(newline_);
    }
  };
  for (std::size_t k = 0; k < exprs_.size(); ++k) {
    insert_before(k + 1);
    if (!exprs_[k].deleted) out.append(text_.substr(exprs_[k].begin, exprs_[k].end - exprs_[k].begin));
  }
  insert_before(exprs_.size() + 1);
  // A document without a final line end stays without.
  const std::string_view body = text_.substr(body_);
  if (!body.empty() && body.back() != '\n' && !body_empty() && out.back() == '\n') {
    out.pop_back();
    if (out.size() > body_ && out.back() == '\r') out.pop_back();
  }
  return out;
}

}  // namespace tolo::config_text
