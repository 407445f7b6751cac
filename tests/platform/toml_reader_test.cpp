/*
 * Tests the TOML parser from three sides: documents that must parse and print back byte for byte,
 * documents that must be refused, and one document whose top-level items are classified and then
 * cut by a removal. The first two tests run a table of strings through TomlDocument::parse and put
 * the text itself in the trace, so a failure shows its input. Because the printed text must equal
 * the input, the parsed document has to keep comments, spacing, number spelling, line endings and
 * a byte order mark, not just values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/config_text/toml_document.hpp"

namespace tolo::config_text {
namespace {

// Parsing alone would not show a loss, such as CRLF turned into LF or 0xDEAD_beef turned into a
// decimal number; the comparison with print() does. Several entries sit just inside a limit whose
// other side is in the refusal table: 128 nested arrays against 129, and 9223372036854775807
// against 9223372036854775808. Floats differ from integers here: 1e400 is beyond a double and is
// still accepted.
TEST(TomlDocument, AcceptsTheWholeGrammarAndPrintsItBackUnchanged) {
  // A \x escape in C++ takes every hex digit that follows it, so the byte order mark is a separate
  // literal; joined to "a = 1", its last escape would swallow the a.
  const std::vector<std::string> documents = {
      "",
      "# only a comment",
      "a = 1",
      "\n\n  \t\n",
      "s1 = \"tab\\t e\\u00e9 \\U0001F600 \\\" \\\\ \\b\\f\\n\\r\"\ns2 = 'C:\\path'\ns3 = \"\"\n",
      "ml = \"\"\"\nline one\nthe \\\n    same line\"\"\"\nml2 = \"\"\"two quotes at the end\"\"\"\"\"\n",
      "lit = '''\nfirst\n  ''quoted'' \\n stays'''\nlit2 = ''''one quote''''\n",
      "i = [+99, -17, 0, 1_000, 0xDEAD_beef, 0o755, 0b1101, 9223372036854775807, -9223372036854775808]\n",
      "f = [+1.0, 3.14, -0.01, 5e+22, 1e06, -2E-2, 6.626e-34, 224_617.445_991, inf, -inf, +nan, 0.0, -0e0]\n",
      "b = [true, false]\n",
      "d = [1979-05-27T07:32:00Z, 1979-05-27T00:32:00-07:00, 1979-05-27T00:32:00.999999-07:00,\n"
      "     1979-05-27 07:32:00Z, 1979-05-27t07:32:00z, 1979-05-27T07:32:00, 1979-05-27, 07:32:00,\n"
      "     00:32:00.999999, 2000-02-29, 1979-05-27 07:32:00]\n",
      "a = [ # comments inside\n  1, # one\n  [2, 'x'], {y = 3},\n  # before the end\n]\n",
      "t = { x = 1, y.z = 2, \"q\".'r' = { } }\n",
      "e = {}\n",
      "[a.b.c]\nx = 1\n[a]\ny = 2\n",
      "[ a . \"b\" . 'c' ]\n[a.b]\n",
      "[fruit]\napple.color = 'red'\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true\n",
      "[[a]]\nx = 1\n[a.b]\ny = 1\n[[a]]\nx = 2\n[a.b]\ny = 2\n",
      "[[ a . b ]]\n[[a.b]]\n",
      "[a.b.c]\n[a]\nb.x = 1\n[a.b.d]\n",
      "tiny = 1e-999\nbig = 1.7976931348623157e308\nhuge = [1e400, -2E+999, 0.2e310, 1_000e1_000]\n",
      "1234 = 1\n3.14 = 2\n\"\" = 3\n'q' .x = 4\n-_- = 5\n",
      "a = 1\r\n# crlf\r\n[t]\r\nb = 2\r\n",
      "a\t=\t1\t#\ttabs\n",
      "# comment with non-ASCII \xc3\xa9 and a tab\t\n",
      "key = \"value\" # trailing comment",
      "\xef\xbb\xbf" "a = 1\n",
      "a = " + std::string(128, '[') + std::string(128, ']') + "\n",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    auto doc = TomlDocument::parse(text);
    // Ends the whole test at the first refused document, since doc is dereferenced on the next
    // line.
    ASSERT_TRUE(doc) << doc.error().message << " at " << doc.error().offset;
    EXPECT_EQ(doc->print(), text);
  }
}

// The redefinition entries turn on how a table came to be. One merely implied by [a.b.c] may still
// be opened by [a] or extended by b.x, as the accepted table shows, but one written as a header or
// made by a dotted key is closed to the other form.
TEST(TomlDocument, RefusesWhatIsNotTomlOrDefinesAKeyTwice) {
  const std::vector<std::string> documents = {
      "a = \n",
      "a = 1 b = 2\n",
      "a\n",
      "= 1\n",
      "a = 1\na = 2\n",
      "[a]\n[a]\n",
      "a.b = 1\n[a]\n",
      "[a]\nb.c = 1\n[a.b]\n",
      "[a.b.c]\n[a]\nb.c.t = 1\n",
      "[a.b]\n[a]\nb.x = 1\n",
      "[a.b.c]\n[a]\nb.x = 1\n[a.b]\n",
      "a = {}\n[a.b]\n",
      "a = {b = 1}\na.c = 2\n",
      "a = [1]\n[[a]]\n",
      "[[a]]\n[a]\n",
      "[a]\n[[a]]\n",
      "[[a.b]]\n[a]\nb.y = 2\n",
      "a = 1\n[a.b]\n",
      "t = {a = 1, a = 2}\n",
      "t = {a = {}, a.b = 1}\n",
      "t = {a = 1,}\n",
      "t = {a = 1\n}\n",
      "a = \"unterminated\n",
      "a = 'unterminated\n",
      "a = \"\"\"unterminated\n",
      "a = \"\\x41\"\n",
      "a = \"\\uD800\"\n",
      "a = \"\\U00110000\"\n",
      "a = \"\\ \"\n",
      "a = \"ctl\x01\"\n",
      "a = \"del\x7f\"\n",
      "a = '''six'''''' \n",
      "a = \"\"\"six\"\"\"\"\"\"\n",
      "a = 01\n",
      "a = 1__0\n",
      "a = _1\n",
      "a = 1_\n",
      "a = 0x\n",
      "a = +0x1\n",
      "a = 0xG\n",
      "a = 0o8\n",
      "a = 1.\n",
      "a = .5\n",
      "a = 1.e5\n",
      "a = 1e\n",
      "a = 01.5\n",
      "a = 9223372036854775808\n",
      "a = -9223372036854775809\n",
      "a = 0x8000000000000000\n",
      "a = 1979-02-29\n",
      "a = 1979-13-01\n",
      "a = 1979-04-31\n",
      "a = 24:00:00\n",
      "a = 07:32\n",
      "a = 07:32:00Z\n",
      "a = 1979-05-27T07:32:00+25:00\n",
      "a = 1979-05-27T\n",
      "a = 1979-05-27T07:32:00.\n",
      "a = true1\n",
      "a = TRUE\n",
      "a = nan1\n",
      "a = [1 2]\n",
      "a = [,]\n",
      "a = [1,,]\n",
      "[a\n",
      "[[a]\n",
      "[ [a] ]\n",
      "[]\n",
      "[a] b = 1\n",
      "# del \x7f in a comment\n",
      "# nul \x01 in a comment\n",
      "a = 1\r",
      "a = 1\rb = 2\n",
      "a = \"\xff\"\n",
      "# \xc0\xaf\n",
      "a = 1\n\xef\xbb\xbf" "b = 2\n",
      "a = " + std::string(129, '[') + std::string(129, ']') + "\n",
      "a = " + std::string(129, '{') + "\n",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    // Neither message nor offset is compared, so a new entry should be wrong in one respect only.
    EXPECT_FALSE(TomlDocument::parse(text));
  }
}

// A dotted key (d.x) and a longer header ([implied.sub]) both make a table at the top level. An
// array of inline tables is still a plain value; it takes [[aot]] to make an array of tables.
// Names found only at a lower level, x and sub, are absent.
TEST(TomlDocument, TellsTheKindOfEachTopLevelItem) {
  auto doc = TomlDocument::parse(
      "t = { x = 1 }\nv = 1\narr = [{a = 1}]\nd.x = 1\n[tab]\n[[aot]]\n[implied.sub]\n[tab.more]\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->item_kind("t"), TomlItemKind::inline_table);
  EXPECT_EQ(doc->item_kind("v"), TomlItemKind::value);
  EXPECT_EQ(doc->item_kind("arr"), TomlItemKind::value);
  EXPECT_EQ(doc->item_kind("d"), TomlItemKind::table);
  EXPECT_EQ(doc->item_kind("tab"), TomlItemKind::table);
  EXPECT_EQ(doc->item_kind("aot"), TomlItemKind::array_of_tables);
  EXPECT_EQ(doc->item_kind("implied"), TomlItemKind::table);
  EXPECT_EQ(doc->item_kind("x"), TomlItemKind::absent);
  EXPECT_EQ(doc->item_kind("sub"), TomlItemKind::absent);

  // The removal takes [tab] and also [tab.more], which stands apart from it at the end of the
  // text, and leaves what lies between untouched.
  EXPECT_TRUE(doc->remove("tab"));
  EXPECT_FALSE(doc->remove("tab"));
  EXPECT_EQ(doc->item_kind("tab"), TomlItemKind::absent);
  EXPECT_EQ(doc->print(), "t = { x = 1 }\nv = 1\narr = [{a = 1}]\nd.x = 1\n[[aot]]\n[implied.sub]\n");
}

}  // namespace
}  // namespace tolo::config_text
