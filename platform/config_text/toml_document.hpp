#pragma once
// A TOML document (version 1.0) kept as its own text and edited by top-level
// key. Parsing checks the whole grammar and the rules on defining keys and
// tables, and notes where each expression (a line, or the lines of a
// multi-line value) stands and which top-level key it belongs to. An edit
// takes out or adds whole expressions; every other byte is printed back as
// it was.
//
// A top-level key's item is everything that defines it: its root-level
// key/value lines ("k = ...", "k.x = ..." before the first header) and every
// section whose header begins with it ("[k]", "[k.x]", "[[k]]", "[[k.x]]"),
// from the header to its last key/value line, wherever the section stands.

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
  // Arrays and inline tables may nest `max_depth` levels deep. The document
  // reads `text` where it stands: it must outlive the document.
  static std::expected<TomlDocument, TomlError> parse(std::string_view text, std::size_t max_depth = 128);

  TomlItemKind item_kind(std::string_view key) const;

  // Takes out the item of the top-level key. Blank lines that separated it
  // from its neighbours go with it where two would otherwise meet (or where
  // it ended the file); comments outside it stay.
  bool remove(std::string_view key);

  // Puts a copy of `source`'s item `key` here. When this document has an
  // item of that key it is taken out, and the new one takes its place: its
  // key/value lines where the old ones stood, its sections where the old
  // sections stood, except that key/value lines never go below a header (a
  // table replaced by an inline value stays a root key). A new item's
  // key/value lines go after the last root key/value line (where it stood,
  // when it was taken out), or before the
  // first header (and its comments) with a blank line after them; its
  // sections go at the end, after a blank line. Its lines take this
  // document's line ends.
  void put(std::string_view key, const TomlDocument& source);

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
  enum class Placement : std::uint8_t { in_place, after_root_keys, before_headers, at_end, section_at_end };
  struct Insertion {
    std::size_t anchor;  // printed before this expression (the count: at the end)
    Placement placement;
    std::string text;
  };
  struct Parts {
    std::string root;      // the item's root-level key/value lines
    std::string sections;  // its sections
  };

  bool is_root(std::size_t index) const { return index < first_header_; }
  bool belongs(const Expr& expr, std::size_t index, std::string_view key) const;
  Parts parts(std::string_view key) const;
  // Expressions first..last, inclusive.
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  std::string joined(const Spans& spans) const;
  std::size_t root_anchor(Placement& placement) const;

  std::string_view text_;
  std::vector<Expr> exprs_;
  std::size_t first_header_ = 0;
  std::map<std::string, TomlItemKind, std::less<>> items_;
  std::vector<Insertion> insertions_;
  std::string newline_ = "\n";
  bool has_newline_ = false;
};

}  // namespace tolo::config_text
