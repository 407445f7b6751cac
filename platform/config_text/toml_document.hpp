#pragma once
// A TOML document (version 1.0) kept as its own text and edited by top-level
// key, in two halves:
//  - the reader (toml_reader.cpp, parse) checks the whole grammar and the
//    rules on defining keys and tables, and notes where each expression (a
//    line, or the lines of a multi-line value) stands and which top-level key
//    it belongs to. A byte-order mark before the document is allowed and kept.
//  - the span editor (toml_span_editor.cpp: remove, put, print) takes out or
//    adds whole expressions. Every byte it does not take out is printed back
//    as it was.
//
// A top-level key's item is everything that defines it: its root-level
// key/value lines ("k = ...", "k.x = ..." before the first header) and every
// section whose header begins with it ("[k]", "[k.x]", "[[k]]", "[[k.x]]"),
// from the header to its last key/value line, wherever the section stands.
// The comments and blank lines between two of its root lines, or between two
// of its sections, are part of it.
//
// An item put under a new key brings its own separating empty line and never
// reuses one of the document's, and taking it out again takes exactly that
// line, so that removing what was put gives the text back byte for byte.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolo::config_text {

struct TomlError {
  std::string message;
  std::size_t offset = 0;
};

enum class TomlItemKind : std::uint8_t {
  absent,
  table,            // by a header, by dotted keys or implied by a sub-table's header
  inline_table,     // k = { ... }
  value,            // any other value, a static array included
  array_of_tables,  // [[k]]
};

class TomlDocument {
 public:
  // --- reading (toml_reader.cpp)

  // Arrays and inline tables may nest `max_depth` levels deep. The document
  // reads `text` where it stands: it must outlive the document.
  static std::expected<TomlDocument, TomlError> parse(std::string_view text, std::size_t max_depth = 128);

  TomlItemKind item_kind(std::string_view key) const;

  // Every top-level key and the kind of its item.
  const std::map<std::string, TomlItemKind, std::less<>>& items() const { return items_; }

  // --- editing (toml_span_editor.cpp)

  // Takes out the item of the top-level key, and with each run of it (its
  // root lines, its sections) the one empty line (nothing but a line's end)
  // that `put` laid out with it, found again from what stands around it:
  //  - sections: the empty line just before them, or, when nothing stands
  //    before them, the one just after them;
  //  - root lines below other root key/value lines: none;
  //  - other root lines: the empty line after them when a line that is not
  //    blank follows it, else the empty line before them.
  // Comments outside the item stay.
  bool remove(std::string_view key);

  // Puts a copy of `source`'s item `key` here. When this document has an
  // item of that key, the new one takes its place: its key/value lines where
  // the old ones stood, its sections where the old sections stood, except
  // that key/value lines never go below a header (a table replaced by an
  // inline value stays a root key); a part with no old place goes where a
  // new item's would. A new item's key/value lines go after the last root
  // key/value line; without one, before the first header and the comments
  // directly above it, followed by an empty line; without a header, at the
  // end after an empty line. Its sections go at the end, after an empty
  // line. An empty line is never put at the start of an empty document, and
  // no blank line of the document is ever taken for one. The item's lines
  // take this document's line ends, and a document without a final line end
  // stays without.
  void put(std::string_view key, const TomlDocument& source);

  // The document with its edits: every expression not taken out, byte for
  // byte, and the insertions with the separators their placement calls for.
  std::string print() const;

 private:
  friend class TomlParser;

  enum class ExprKind : std::uint8_t { blank, comment, key_value, table, array_table };

  struct Expr {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;  // past its line's end, when it has one
    ExprKind kind = ExprKind::blank;
    bool deleted = false;
    std::uint32_t section_last = 0;  // of a header: its last key/value line, or itself
    std::string top_key;             // root key/value lines and headers
  };
  enum class Placement : std::uint8_t { in_place, before_headers, at_end };
  struct Insertion {
    std::size_t anchor;  // printed before this expression (the count: at the end)
    Placement placement;
    std::string text;
  };
  struct Parts {
    std::string root;      // the item's root-level key/value lines
    std::string sections;  // its sections
  };
  // Expressions first..last of one top-level key: root key/value lines, or
  // sections, with the comments and blank lines between them.
  struct Run {
    std::size_t first;
    std::size_t last;
    bool root;
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  bool is_root(std::size_t index) const { return index < first_header_; }
  bool belongs(const Expr& expr, std::size_t index, std::string_view key) const;
  bool empty_line(std::size_t index) const;
  std::size_t kept_before(std::size_t index) const;
  std::size_t kept_after(std::size_t index) const;
  std::vector<Run> runs(std::string_view key) const;
  std::vector<Run> take_out(std::string_view key);
  void drop_separators(const std::vector<Run>& runs);
  Parts parts(std::string_view key) const;
  // Expressions first..last, inclusive.
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  std::string joined(const Spans& spans) const;
  std::size_t root_anchor(Placement& placement) const;

  std::string_view text_;
  std::uint32_t body_ = 0;  // where the document starts, after a byte-order mark
  std::vector<Expr> exprs_;
  std::size_t first_header_ = 0;
  std::map<std::string, TomlItemKind, std::less<>> items_;
  std::vector<Insertion> insertions_;
  std::string newline_ = "\n";
  bool has_newline_ = false;
};

}  // namespace tolo::config_text
