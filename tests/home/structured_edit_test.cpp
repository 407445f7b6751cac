/*
 * Feeds small configuration documents to the editing functions and compares the results byte for
 * byte, or the refusals by reason code and full message. An edit takes a path, the file's text, an
 * optional contribution and the keys owned before; owned keys are taken out first and the
 * contributed key is put in after, which is why an owned key moves while an unowned one is
 * replaced where it stands. Most tests are tables walked by one loop, so a new case is usually a
 * new row. Chained merges, each given the text the last one returned, show that a change can be
 * taken back, and small builders make documents exactly at a limit or one past it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "home/config_edit/owned_key_value.hpp"
#include "home/config_edit/structured_edit.hpp"
#include "platform/support/config_hosts.hpp"
#include "support/result_assertions.hpp"

namespace tolo {
namespace {

using test::refused_with;

// A refusal's message is this text alone or this text, "; " and a cause. The refusal of a result
// that grew past a bound also carries ReasonCode::stale, but has a text of its own without this
// one.
const std::string kStale = "forward configuration requires the original bound plan and unchanged owned state";

// One edit: the file as it stands (none: missing), the keys owned before,
// the contribution document and its key (none: withdrawal only), and the
// exact bytes expected.
struct Edit {
  std::string name;
  // The extension selects the syntax: .json is strict, .jsonc also takes comments and trailing
  // commas, .toml is TOML. No file of this name is opened; the text comes from current.
  std::string path;
  // A missing file is not the same as an empty one. An empty TOML text is a valid host, an empty
  // .json text is refused as not parsing, and a missing file of either kind is created from the
  // contribution.
  std::optional<std::string> current;
  // These keys are withdrawn before the contribution goes in. A name the file does not hold is
  // skipped and is no error.
  std::vector<std::string> owned;
  std::optional<std::string> document;
  // Read only when there is a document; rows that only withdraw leave it empty.
  std::string key;
  std::string expected;
};

// Runs the rows in order under a trace that carries the row's name. A merge that is refused ends
// the whole table, because ASSERT returns from this function, while a wrong text is reported and
// the next row still runs.
void check_edits(const std::vector<Edit>& edits) {
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    std::optional<ContributionDocument> contribution;
    // Without a document the optional stays empty, which is how merge_contribution is asked for
    // withdrawal alone.
    if (e.document) contribution = ContributionDocument{*e.document, e.key};
    auto merged = merge_contribution(e.path, e.current, contribution, e.owned);
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_EQ(*merged, e.expected);
  }
}

TEST(StructuredEdit, JsonKeepsEveryByteItDoesNotOwn) {
  // Used by the first two rows with the same contribution, so that ownership is the only
  // difference. With no owned key, model is overwritten between a and b; with model owned it is
  // taken out, leaving a and b, and then added after b.
  const std::string three = "{\n  \"a\": 1,\n  \"model\": {\"x\": 1},\n  \"b\": 2\n}\n";
  // A withdrawn member takes one comma with it: the one after it, or the one before it when it was
  // last. From {"k": 1, "a": 2} the text "k": 1 goes with its comma and space, giving {"a": 2}.
  // Where a member has a line to itself the whole line goes but blank lines around it do not, so
  // one blank line above and one below k become two in a row. A number such as 1.50e+2 must come
  // through as written, so values are copied as text and not printed from a parsed form.
  check_edits({
      {"an unowned key is replaced in place", "settings.json", three, {}, R"({"model": {"x": 2}})", "model",
       "{\n  \"a\": 1,\n  \"model\": {\"x\": 2},\n  \"b\": 2\n}\n"},
      {"an owned key contributed again moves to the end", "settings.json", three, {"model"},
       R"({"model": {"x": 2}})", "model", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"model\": {\"x\": 2}\n}\n"},
      {"a compact file stays compact", "settings.json", R"({"a":1})", {}, R"({"k":{"x":true}})", "k",
       R"({"a":1,"k":{"x":true}})"},
      {"a one-line file gets the member on its line", "settings.json", R"({"a": 1, "b": 2})", {}, R"({"k": {}})",
       "k", R"({"a": 1, "b": 2, "k": {}})"},
      {"a missing file becomes an object of the key alone", "settings.json", std::nullopt, {},
       R"({"k": {"x": 1}})", "k", R"({"k": {"x": 1}})"},
      {"a missing file takes a value spread over lines with the document's indentation", "settings.json",
       std::nullopt, {}, "{\n    \"k\": {\n      \"x\": 1\n    }\n}\n", "k",
       "{\n    \"k\": {\n      \"x\": 1\n    }\n}"},
      {"the value's text is spliced as written", "settings.json", "{\"a\": 1}\n", {},
       "{\"k\": {\"n\": 1.50e+2, \"s\": \"\\u00e9\"}}", "k",
       "{\"a\": 1, \"k\": {\"n\": 1.50e+2, \"s\": \"\\u00e9\"}}\n"},
      {"withdrawing the only key leaves an empty object", "settings.json", "{\n  \"k\": 1\n}\n", {"k"},
       std::nullopt, "", "{\n}\n"},
      {"withdrawing a one-line first member takes its comma", "settings.json", R"({"k": 1, "a": 2})", {"k"},
       std::nullopt, "", R"({"a": 2})"},
      {"withdrawing a one-line middle member", "settings.json", R"({"a": 1, "k": 2, "b": 3})", {"k"},
       std::nullopt, "", R"({"a": 1, "b": 3})"},
      {"a last member takes the comma before it", "settings.json", "{\n  \"a\": 1,\n  \"k\": 2\n}", {"k"},
       std::nullopt, "", "{\n  \"a\": 1\n}"},
      {"keys not in the file are skipped", "settings.json", "{\"a\": 1}\n", {"gone", "also-gone"}, std::nullopt, "",
       "{\"a\": 1}\n"},
      {"several owned keys, then a new one", "settings.json", "{\n  \"p\": 1,\n  \"a\": 2,\n  \"q\": 3\n}\n",
       {"q", "p"}, "{\"r\": {}}", "r", "{\n  \"a\": 2,\n  \"r\": {}\n}\n"},
      {"a file with CRLF line ends keeps them", "settings.json", "{\r\n  \"a\": 1,\r\n  \"k\": 2\r\n}\r\n", {"k"},
       R"({"k": {"y": 1}})", "k", "{\r\n  \"a\": 1,\r\n  \"k\": {\"y\": 1}\r\n}\r\n"},
      {"a value spread over lines takes the file's line ends", "settings.json", "{\r\n  \"a\": 1\r\n}\r\n", {},
       "{\n  \"k\": {\n    \"y\": 1\n  }\n}\n", "k",
       "{\r\n  \"a\": 1,\r\n  \"k\": {\r\n    \"y\": 1\r\n  }\r\n}\r\n"},
      {"a file without a final newline stays without", "settings.json", "{\n  \"a\": 1\n}", {}, R"({"k": {}})", "k",
       "{\n  \"a\": 1,\n  \"k\": {}\n}"},
      {"blank lines between members stay", "settings.json", "{\n  \"a\": 1,\n\n  \"k\": 2,\n\n  \"b\": 3\n}\n",
       {"k"}, std::nullopt, "", "{\n  \"a\": 1,\n\n\n  \"b\": 3\n}\n"},
      {"white space inside an empty object surrounds the member", "settings.json", "{ }", {}, R"({"k": {}})", "k",
       R"({ "k": {} })"},
      {"text after the root object stays", "settings.json", "{\"a\": 1}\n\n", {"a"}, std::nullopt, "", "{}\n\n"},
  });
}

TEST(StructuredEdit, JsoncKeepsCommentsAndTrailingCommas) {
  // Has a comment in each place that matters to an edit: before the root, above a member, at the
  // end of a member's line and as a block above the member that is moved. It also has a trailing
  // comma after the last member, which the result has to keep.
  const std::string settings =
      "// user settings\n"
      "{\n"
      "  // theme chosen by hand\n"
      "  \"theme\": \"dark\", // keep\n"
      "  /* provider */\n"
      "  \"model\": {\"name\": \"a\"},\n"
      "  \"b\": [1, 2,],\n"
      "}\n";
  // Commas and comments have to be handled apart. In the row "about a", withdrawing k drops the
  // comma after 1 although a comment stands between that comma and k. In the row with the note on
  // the brace's line, the new comma goes straight after 1, ahead of the comment, and k starts on
  // the next line; placed after // note it would be part of the comment. A comma inside the
  // contributed value comes along, but the one after the contributed member does not, since the
  // host had no trailing comma.
  check_edits({
      {"comments stay where they stood and the trailing comma stays the style", "settings.jsonc", settings,
       {"model"}, R"({"model": {"name": "b"}})", "model",
       "// user settings\n"
       "{\n"
       "  // theme chosen by hand\n"
       "  \"theme\": \"dark\", // keep\n"
       "  /* provider */\n"
       "  \"b\": [1, 2,],\n"
       "  \"model\": {\"name\": \"b\"},\n"
       "}\n"},
      {"a comment trailing the withdrawn member's line stays on a line of its own", "settings.jsonc",
       "{\n  \"a\": 1,\n  \"k\": 2, // mine\n  \"b\": 3\n}", {"k"}, std::nullopt, "",
       "{\n  \"a\": 1,\n  // mine\n  \"b\": 3\n}"},
      {"a comment before the withdrawn member stays", "settings.jsonc",
       "{\n  \"a\": 1, // about a\n  // about k\n  \"k\": 2\n}", {"k"}, std::nullopt, "",
       "{\n  \"a\": 1 // about a\n  // about k\n}"},
      {"a comment after the last member stays on its line", "settings.jsonc", "{\n  \"a\": 1 // note\n}\n", {},
       R"({"k": {}})", "k", "{\n  \"a\": 1, // note\n  \"k\": {}\n}\n"},
      {"a line comment on the brace's line does not swallow the new member", "settings.jsonc",
       "{\"a\": 1 // note\n}", {}, R"({"k": {}})", "k", "{\"a\": 1, // note\n\"k\": {}\n}"},
      {"commented-out members stay above the new one", "settings.jsonc", "{\n  \"a\": 1\n  // \"b\": 2\n}", {},
       R"({"k": {}})", "k", "{\n  \"a\": 1,\n  // \"b\": 2\n  \"k\": {}\n}"},
      {"the contribution's own comments come with its value", "settings.jsonc", "{\n}\n", {},
       "{\n  \"k\": {\n    // why\n    \"x\": 1,\n  },\n}\n", "k",
       "{\n  \"k\": {\n    // why\n    \"x\": 1,\n  }\n}\n"},
      {"a comment-only object keeps its comment", "settings.jsonc", "{ // nothing yet\n}", {}, R"({"k": {}})", "k",
       "{ // nothing yet\n  \"k\": {}\n}"},
      {"CRLF with comments", "x.jsonc", "{\r\n  // c\r\n  \"k\": 1,\r\n  \"a\": 2,\r\n}\r\n", {"k"},
       R"({"k": {}})", "k", "{\r\n  // c\r\n  \"a\": 2,\r\n  \"k\": {},\r\n}\r\n"},
  });
}

TEST(StructuredEdit, TomlKeepsEveryByteItDoesNotOwn) {
  // Has root keys followed by a table. In TOML a key below a header belongs to that header's
  // table, so a new root key can't just be added at the end of this text.
  const std::string host = "# settings\nname = \"x\"\n\n[server]\nport = 1\n";
  // Where a contribution goes depends on its form: k = { a = 1 } is a root key and has to stand
  // above the first header, while [k] can go at the end. Changing form therefore moves it, even
  // when the key was not owned. One key may also be spread out: k.x, [k.sub] and [[k.list]] all
  // belong to k and go together when it is withdrawn, whatever stands between them. In the row
  // with k.n and [k.sub] the root key is written first, since below [k.sub] it would be read as
  // part of that table.
  check_edits({
      {"a new table goes at the end after a blank line", "config.toml", host, {}, "[k]\na = 1\n", "k",
       "# settings\nname = \"x\"\n\n[server]\nport = 1\n\n[k]\na = 1\n"},
      {"a new inline table goes after the last root key, before every header", "config.toml", host, {},
       "k = { a = 1 }\n", "k", "# settings\nname = \"x\"\nk = { a = 1 }\n\n[server]\nport = 1\n"},
      {"without root keys it goes above the first header's comments", "config.toml",
       "# top\n\n# servers\n[server]\nport = 1\n", {}, "k = {a = 1}", "k",
       "# top\n\nk = {a = 1}\n\n# servers\n[server]\nport = 1\n"},
      {"dotted keys of a contributed table stay root keys", "config.toml", "name = \"x\"\n\n[t]\n", {},
       "k.a = 1\nk.b = 2\n", "k", "name = \"x\"\nk.a = 1\nk.b = 2\n\n[t]\n"},
      {"withdrawal takes dotted keys and every section of the key", "config.toml",
       "name = \"x\"\nk.x = 1\n\n[server]\nport = 1\n\n[k.sub]\na = 1\n\n[[k.list]]\nb = 2\n\n[other]\nc = 3\n",
       {"k"}, std::nullopt, "", "name = \"x\"\n\n[server]\nport = 1\n\n[other]\nc = 3\n"},
      {"quoted keys name the same key", "config.toml", "\"k\".x = 1\n[ 'k' . \"sub\" ]\nb = 1\n[t]\n",
       {"k"}, std::nullopt, "", "[t]\n"},
      {"a table replaced by an inline value stays a root key", "config.toml",
       "name = \"x\"\n\n[k]\na = 1\n\n[other]\nb = 2\n", {}, "k = { a = 2 }\n", "k",
       "name = \"x\"\nk = { a = 2 }\n\n[other]\nb = 2\n"},
      {"an inline value replaced by a table goes to the end", "config.toml",
       "k = { a = 1 }\nname = \"x\"\n\n[other]\nb = 2\n", {}, "[k]\na = 2\n", "k",
       "name = \"x\"\n\n[other]\nb = 2\n\n[k]\na = 2\n"},
      {"an unowned table is replaced where it stands", "config.toml", "[k]\na = 1\n\n[other]\nb = 2\n", {},
       "[k]\na = 2\n", "k", "[k]\na = 2\n\n[other]\nb = 2\n"},
      {"an owned table contributed again moves to the end", "config.toml", "[k]\na = 1\n\n[other]\nb = 2\n",
       {"k"}, "[k]\na = 2\n", "k", "[other]\nb = 2\n\n[k]\na = 2\n"},
      {"contributing the same again changes nothing", "config.toml", "[other]\nb = 2\n\n[k]\na = 2\n", {"k"},
       "[k]\na = 2\n", "k", "[other]\nb = 2\n\n[k]\na = 2\n"},
      {"a root key contributed again goes where a new one goes", "config.toml",
       "# note\nk = { a = 1 }\n\n# servers\n[server]\n", {"k"}, "k = { a = 2 }", "k",
       "k = { a = 2 }\n\n# note\n# servers\n[server]\n"},
      {"root keys never go below a section put in place", "config.toml", "[k.s]\nq = 1\n", {},
       "k.n = 1\n[k.sub]\nm = 2\n", "k", "k.n = 1\n\n[k.sub]\nm = 2\n"},
      {"a file of comments only gets the key after a blank line", "config.toml", "# only comments\n", {},
       "k = { a = 1 }\n", "k", "# only comments\n\nk = { a = 1 }\n"},
      {"withdrawing the only table leaves an empty document", "config.toml", "[k]\na = 1\n", {"k"}, std::nullopt,
       "", ""},
      {"a missing file gets the contributed table alone", "config.toml", std::nullopt, {}, "[k]\na = 1\n", "k",
       "[k]\na = 1\n"},
      {"a missing file gets the contributed inline table alone", "config.toml", std::nullopt, {},
       "k = { a = 1 }", "k", "k = { a = 1 }\n"},
      {"comments inside a withdrawn section go, those around it stay", "config.toml",
       "# provider table below\n[k]\n# inside\na = 1 # trailing\n# after the last key\n\n[other]\nb = 2\n",
       {"k"}, std::nullopt, "", "# provider table below\n# after the last key\n\n[other]\nb = 2\n"},
      {"a table comes with its sub-tables and the comments between them", "config.toml", "name = \"x\"\n", {},
       "# provider\n[k]\na = 1\n\n# sub\n[k.sub]\nb = 2\n\n[unrelated]\nc = 3\n", "k",
       "name = \"x\"\n\n[k]\na = 1\n\n# sub\n[k.sub]\nb = 2\n"},
      {"arrays of tables under the key come along", "config.toml", "", {},
       "[k]\na = 1\n[[k.items]]\nn = 1\n[other]\n[[k.items]]\nn = 2\n", "k",
       "[k]\na = 1\n[[k.items]]\nn = 1\n[[k.items]]\nn = 2\n"},
      {"multi-line values are taken whole", "config.toml", "k = [\n  1,\n  2,\n]\ns = '''\n\n'''\n", {"k"},
       std::nullopt, "", "s = '''\n\n'''\n"},
      {"CRLF line ends are kept, and the item takes them", "config.toml",
       "name = \"x\"\r\n\r\n[server]\r\nport = 1\r\n", {}, "[k]\na = 1\n", "k",
       "name = \"x\"\r\n\r\n[server]\r\nport = 1\r\n\r\n[k]\r\na = 1\r\n"},
      {"a file without a final newline stays without", "config.toml", "name = \"x\"\n\n[server]\nport = 1", {},
       "[k]\na = 1\n", "k", "name = \"x\"\n\n[server]\nport = 1\n\n[k]\na = 1"},
      {"withdrawing the last line of a file without a final newline", "config.toml",
       "name = \"x\"\nk = { a = 1 }", {"k"}, std::nullopt, "", "name = \"x\""},
      {"a withdrawn table between two blank lines leaves one", "config.toml",
       "a = 1\n\n[k]\nb = 1\n\n[t]\nc = 1\n", {"k"}, std::nullopt, "", "a = 1\n\n[t]\nc = 1\n"},
  });
}

// Install, update and remove as the forward engine runs them, each a later
// run that knows only the file and the owned key: the user's bytes come back
// exactly, and applying the same contribution again changes nothing.
void install_update_remove(const std::string& path, const test::HostDocument& host, const test::HostDocument& first,
                           const test::HostDocument& next) {
  // Names the path, the host and both contributions, because a failure here comes from one of many
  // combinations made in a loop and not from a named row.
  SCOPED_TRACE(path + ": " + host.name + " + " + first.name + ", then " + next.name);
  // The contributions passed in have to define the top-level key agent. A host must not have one
  // of its own, since the last step takes out whatever stands under that key and then expects the
  // host's text.
  const std::vector<std::string> owned = {"agent"};
  // Nothing is owned yet on a first install, hence the empty list; the later steps pass the key as
  // owned.
  auto installed = merge_contribution(path, host.text, ContributionDocument{first.text, "agent"}, {});
  ASSERT_TRUE(installed) << installed.error().display();
  // The key is now owned, so it is taken out and put back. Getting the same bytes shows that the
  // place a new key goes is also the place it returns to, and that no blank line or comma piles up
  // from one run to the next.
  auto again = merge_contribution(path, *installed, ContributionDocument{first.text, "agent"}, owned);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *installed);
  // Starts from the installed text and not from the host, so the first contribution has to be
  // cleared away completely before the next one goes in.
  auto updated = merge_contribution(path, *installed, ContributionDocument{next.text, "agent"}, owned);
  ASSERT_TRUE(updated) << updated.error().display();
  auto removed = merge_contribution(path, *updated, std::nullopt, owned);
  ASSERT_TRUE(removed) << removed.error().display();
  // Compared with the host's text from before the install. The updated text is printed on failure,
  // since that is what the withdrawal was given.
  EXPECT_EQ(*removed, host.text) << *updated;
}

TEST(StructuredEdit, ContributingAgainAndWithdrawingGivesTheHostBack) {
  // A strict JSON contribution is also valid in a .jsonc file, so the list for .jsonc starts as a
  // copy of the JSON one and is then extended.
  std::vector<test::HostDocument> jsonc_contributions = test::json_contributions();
  // The begin and end iterators come from two separate calls, so both calls have to return the
  // same vector.
  jsonc_contributions.insert(jsonc_contributions.end(), test::jsonc_contributions().begin(),
                             test::jsonc_contributions().end());
  const struct {
    std::string path;
    // The table refers to its lists and does not copy them, so jsonc_contributions must be
    // complete before the table is built and must outlive it.
    const std::vector<test::HostDocument>& hosts;
    const std::vector<test::HostDocument>& contributions;
  } kinds[] = {
      {"config.toml", test::toml_hosts(), test::toml_contributions()},
      {"settings.json", test::json_hosts(), test::json_contributions()},
      {"settings.jsonc", test::json_hosts(), jsonc_contributions},
      {"settings.jsonc", test::jsonc_hosts(), jsonc_contributions},
  };
  // Pairs each host with each contribution, and updates to the one that follows it in the list.
  // The remainder wraps the last round to the first: with three contributions the updates are 0 to
  // 1, 1 to 2 and 2 to 0, so each is both installed and updated to. A list of one would update to
  // itself.
  for (const auto& kind : kinds)
    for (const auto& host : kind.hosts)
      for (std::size_t c = 0; c < kind.contributions.size(); ++c)
        install_update_remove(kind.path, host, kind.contributions[c],
                              kind.contributions[(c + 1) % kind.contributions.size()]);
}

// Every refusal is the stale one. Where the user's file or the bundle's
// document is what is wrong, it goes on with the path, what is wrong there
// (where a file stops parsing, by line and column) and what mends it.
TEST(StructuredEdit, RefusalsAreTheStaleRefusalNamingWhatIsWrong) {
  struct Refusal {
    std::string name;
    std::string path;
    std::optional<std::string> current;
    std::vector<std::string> owned;
    std::optional<std::string> document;
    std::string cause;  // after the stale text and "; ", or empty
    // Most rows leave this out. A row that gives another key also has to leave its cause empty or
    // word it itself, because the bundle helper below writes k into its text.
    std::string key = "k";
  };
  // Builds the cause for a fault in the user's file. What can't be done and what to do next both
  // hang on contributing: a contribution needs a new bundle, because it is planned against the
  // mended bytes, while a withdrawal can run the same operation again.
  const auto host = [](std::string_view path, std::string_view what, bool contributing) {
    return fmt::format(
        "{} {}, so {}; no effect was made; once the file is mended, {}", path, what,
        contributing ? "the contribution cannot be merged into it" : "the keys this provider owns there cannot be withdrawn",
        contributing ? fmt::format("plan again with a bundle whose contribution to {} is planned against its mended "
                                   "bytes", path)
                     : "run the same plan-operation again");
  };
  // Builds the cause for a fault in the bundle's document, where what is asked for is a table in a
  // .toml file and a JSON object otherwise.
  const auto bundle = [](std::string_view path, std::string_view what) {
    return fmt::format("the bundle's {} {}; no effect was made; plan again with a bundle whose {} gives k {}", path,
                       what, path, path.ends_with(".toml") ? "a table" : "a JSON object");
  };
  // All 2001 entries name the same valid key, so the refusal can't come from the number of
  // different keys or from a bad name.
  std::vector<std::string> too_many(2001, "a");
  // Columns count from 1. In {"a": 1,} the closing brace is the ninth character, so the trailing
  // comma is reported at column 9; text that ends too soon gives column 0 of the line reached. A
  // duplicate name is reported at its closing quote, column 12 in the row with a twice. Byte
  // positions in the UTF-8 rows count from 0: seven bytes stand before the bad one, so it is byte
  // 7. In the deep TOML row "a = " takes four columns, so the 129th bracket is at column 133.
  const std::vector<Refusal> refusals = {
      {"comments in a .json file", "settings.json", "{ // c\n}", {}, R"({"k": {}})",
       host("settings.json", "does not parse as JSON: key must be a string at line 1 column 3", true)},
      {"comments in a .json contribution", "settings.json", "{}", {}, "{\"k\": {} // c\n}",
       bundle("settings.json", "does not parse as JSON: expected `,` or `}` at line 1 column 10")},
      {"a trailing comma in a .json file", "settings.json", R"({"a": 1,})", {}, R"({"k": {}})",
       host("settings.json", "does not parse as JSON: trailing comma at line 1 column 9", true)},
      {"an empty JSON file", "settings.json", "", {}, R"({"k": {}})",
       host("settings.json", "does not parse as JSON: EOF while parsing a value at line 1 column 0", true)},
      {"a JSONC file of comments only", "settings.jsonc", "// nothing\n", {}, R"({"k": {}})",
       host("settings.jsonc", "does not parse as JSON with comments: EOF while parsing a value at line 2 column 0",
            true)},
      {"a JSON root that is not an object", "settings.json", "[]", {"k"}, std::nullopt,
       host("settings.json", "does not hold a JSON object", false)},
      {"an unquoted name", "settings.jsonc", "{a: 1}", {"k"}, std::nullopt,
       host("settings.jsonc", "does not parse as JSON with comments: key must be a string at line 1 column 2", false)},
      {"a single-quoted name", "settings.jsonc", "{'a': 1}", {"k"}, std::nullopt,
       host("settings.jsonc", "does not parse as JSON with comments: key must be a string at line 1 column 2", false)},
      {"a hexadecimal number", "settings.jsonc", R"({"a": 0x1})", {"k"}, std::nullopt,
       host("settings.jsonc", "does not parse as JSON with comments: expected `,` or `}` at line 1 column 8", false)},
      {"a leading plus", "settings.jsonc", R"({"a": +1})", {"k"}, std::nullopt,
       host("settings.jsonc", "does not parse as JSON with comments: expected value at line 1 column 7", false)},
      {"a missing comma", "settings.jsonc", "{\"a\": 1\n\"b\": 2}", {"k"}, std::nullopt,
       host("settings.jsonc", "does not parse as JSON with comments: expected `,` or `}` at line 2 column 1", false)},
      {"a name twice in the file", "settings.json", R"({"a": 1, "a": 2})", {"k"}, std::nullopt,
       host("settings.json", "does not parse as JSON: duplicate field `a` at line 1 column 12", false)},
      {"a name twice in the contribution", "settings.json", "{}", {}, R"({"k": {}, "k": {}})",
       bundle("settings.json", "does not parse as JSON: duplicate field `k` at line 1 column 13")},
      {"a contributed array", "settings.json", "{}", {}, R"({"k": []})", bundle("settings.json", "gives k an array")},
      {"a contributed string", "settings.json", "{}", {}, R"({"k": "s"})", bundle("settings.json", "gives k a string")},
      {"a contributed number", "settings.jsonc", "{}", {}, R"({"k": 1.5})", bundle("settings.jsonc", "gives k a number")},
      {"a contributed null", "settings.json", "{}", {}, R"({"k": null})", bundle("settings.json", "gives k null")},
      {"a contribution without the key", "settings.json", "{}", {}, R"({"other": {}})",
       bundle("settings.json", "has no top-level member k, the key its contribution owns")},
      {"a contribution that is no object", "settings.json", "{}", {}, "[]",
       bundle("settings.json", "does not hold a JSON object")},
      {"a file that is not UTF-8", "settings.json", "{\"a\": \"\xff\"}", {"k"}, std::nullopt,
       host("settings.json", "is not UTF-8: invalid UTF-8 sequence at byte 7", false)},
      {"a contribution that is not UTF-8", "config.toml", "", {}, "[k]\na = \"\xc3\"\n",
       bundle("config.toml", "is not UTF-8: invalid UTF-8 sequence at byte 9")},
      {"the extension in upper case", "settings.JSON", "{}", {}, R"({"k": {}})", ""},
      {"an extension without a parser", "settings.yaml", "{}", {}, R"({"k": {}})", ""},
      {"an empty key", "settings.json", "{}", {}, R"({"": {}})", "", ""},
      {"a key with a tab", "settings.json", "{}", {}, "{\"\\t\": {}}", "", "\t"},
      {"a key with U+0085", "settings.json", "{}", {}, "{\"\xc2\x85\": {}}", "", "\xc2\x85"},
      {"a key of 256 bytes", "settings.json", "{}", {}, std::nullopt, "", std::string(256, 'k')},
      {"an owned key with a control character", "settings.json", "{}", {"a\x1f"}, std::nullopt, ""},
      {"2001 owned keys", "settings.json", "{}", too_many, std::nullopt, ""},
      {"TOML that does not parse", "config.toml", "a = \n", {}, "[k]\n",
       host("config.toml", "does not parse as TOML: expected a value at line 1 column 5", true)},
      {"TOML that does not parse, withdrawing", "config.toml", "[k]\nx = 1\n\na = \"b\n", {"k"}, std::nullopt,
       host("config.toml", "does not parse as TOML: unterminated string at line 4 column 7", false)},
      {"a TOML key defined twice", "config.toml", "a = 1\na = 2\n", {}, "[k]\n",
       host("config.toml", "does not parse as TOML: key `a` is already defined at line 2 column 6", true)},
      {"a contribution that does not parse", "config.toml", "", {}, "[k\n",
       bundle("config.toml", "does not parse as TOML: expected `]` at line 1 column 3")},
      {"a contributed TOML string", "config.toml", "", {}, "k = \"s\"\n",
       bundle("config.toml", "gives k a value that is not a table")},
      {"a contributed TOML integer", "config.toml", "", {}, "k = 1\n",
       bundle("config.toml", "gives k a value that is not a table")},
      {"a contributed TOML array", "config.toml", "", {}, "k = [{a = 1}]\n",
       bundle("config.toml", "gives k a value that is not a table")},
      {"a contributed array of tables", "config.toml", "", {}, "[[k]]\na = 1\n",
       bundle("config.toml", "gives k an array of tables")},
      {"a TOML contribution without the key", "config.toml", "", {}, "[other]\n",
       bundle("config.toml", "has no top-level k, the key its contribution owns")},
      {"TOML nested too deeply", "config.toml", "a = " + std::string(129, '[') + std::string(129, ']') + "\n", {},
       "[k]\n", host("config.toml", "does not parse as TOML: values nested too deeply at line 1 column 133", true)},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    std::optional<ContributionDocument> contribution;
    if (r.document) contribution = ContributionDocument{*r.document, r.key};
    std::vector<std::string> owned = r.owned;
    // A row without a document has no contribution to carry its key, so the key is tested as an
    // owned one instead. The row with a key of 256 bytes depends on this.
    if (!r.document && r.key != "k") owned.push_back(r.key);
    // An empty cause asks for the stale text with nothing after it, so a message that went on to
    // name something would fail the row.
    const std::string message = r.cause.empty() ? kStale : kStale + "; " + r.cause;
    EXPECT_TRUE(refused_with(merge_contribution(r.path, r.current, contribution, owned), ReasonCode::stale, message));
  }
}

// Nested objects `levels` deep below the root: {"a":{"a":...{}...}}.
std::string nested(std::size_t levels) {
  // nested(2) gives {"a":{"a":{}}}. With the root as level 0, the innermost object stands at level
  // 2, so the argument is the depth of the deepest value.
  std::string text;
  for (std::size_t k = 0; k < levels; ++k) text += "{\"a\":";
  text += "{}";
  for (std::size_t k = 0; k < levels; ++k) text += "}";
  return text;
}

// A root object whose member holds an array of `values - 2` numbers.
std::string with_values(std::size_t values) {
  // The root and the array count as values too, hence the two taken off: with_values(5) gives
  // {"a":[1,1,1]}, which is one object, one array and three numbers. Member names are not counted.
  std::string text = "{\"a\":[";
  // Written as k + 2 < values because values - 2 would wrap round to a huge number for an argument
  // below 2. The first number has no comma before it.
  for (std::size_t k = 0; k + 2 < values; ++k) text += k ? ",1" : "1";
  return text + "]}";
}

TEST(StructuredEdit, JsonDepthAndValueCountAreBounded) {
  EXPECT_TRUE(parse_json_document(nested(128), "settings.json"));
  // Called directly, parse_json_document gives the bare stale text. The path and the bound are
  // named only when the same document goes through merge_contribution, as a later test shows.
  EXPECT_TRUE(refused_with(parse_json_document(nested(129), "settings.json"), ReasonCode::stale, kStale));
  // An empty array 128 levels down is a value at the limit, not below it.
  EXPECT_TRUE(parse_json_document("{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}", "x.json"));
  // The 128 arrays take levels 1 to 128, so the number inside the last one is at level 129 and
  // goes past the limit.
  EXPECT_TRUE(refused_with(parse_json_document("{\"a\":" + std::string(128, '[') + "1" + std::string(128, ']') + "}",
                                               "x.json"),
                           ReasonCode::stale, kStale));
  // 20000 values are the root, the array and 19998 numbers; one number more is refused, which
  // fixes the limit as the highest count allowed.
  EXPECT_TRUE(parse_json_document(with_values(20000), "settings.json"));
  EXPECT_TRUE(refused_with(parse_json_document(with_values(20001), "settings.json"), ReasonCode::stale, kStale));
  // A contribution at the depth limit still goes in.
  auto merged = merge_contribution("settings.json", "{}", ContributionDocument{"{\"k\":" + nested(127) + "}", "k"}, {});
  ASSERT_TRUE(merged) << merged.error().display();
  // The value's own root stands at level 1 under k, so its innermost object is at 1 + 127 = 128.
  // The contribution has no space after the colon of k and the result has one: only the value is
  // copied from it, and the name and colon are written anew.
  EXPECT_EQ(*merged, "{\"k\": " + nested(127) + "}");
}

// A result that reading it again would refuse is refused by name, though
// the host and the contribution each keep within it; one at the limit goes
// in and comes out again, giving the host back. (The program's own tests take each limit of
// JSON, JSONC and TOML through install and remove.)
TEST(StructuredEdit, TheResultIsHeldToTheBoundsOfReadingItAgain) {
  // The sizes below are computed from this constant, while the expected message spells out
  // 4194304, so a change of the limit has to be made in the message as well.
  const std::size_t max_bytes = structured_limits::max_document_bytes;
  // {"k":{"a":[1,...]}}, contributing `values` values under its key.
  const auto contribution_of = [](std::size_t values) { return "{\"k\":" + with_values(values) + "}"; };
  // {"a":1   ...   } of `size` bytes: the result is its text with ,"k":{}
  // after its last value.
  const auto padded = [](std::size_t size) { return "{\"a\":1" + std::string(size - 7, ' ') + "}"; };
  struct Case {
    std::string name;
    std::string path;
    std::string host;  // at the limit; one more value or byte goes past it
    // Past the limit only once the contribution is in; read alone it would be accepted, so the
    // refusal can only come from checking the result.
    std::string past_host;
    std::string document;
    // The middle of the message, between "would" and "after this change", which are added where
    // the message is put together.
    std::string breach;
  };
  // In the first row the value under k adds 14000 to the host's 6000, which makes exactly 20000,
  // and 6001 makes 20001. In the second row the edit adds the seven characters ,"k":{} so a host
  // seven bytes short of the limit ends exactly on it, and one six bytes short ends at 4194305.
  const std::vector<Case> cases = {
      {"values", "x.jsonc", with_values(6'000), with_values(6'001), contribution_of(14'000),
       "hold more than 20000 JSON values"},
      {"size", "settings.json", padded(max_bytes - 7), padded(max_bytes - 6), R"({"k":{}})",
       "be 4194305 bytes, more than the 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_contribution(c.path, c.host, ContributionDocument{c.document, "k"}, {});
    ASSERT_TRUE(merged) << merged.error().display();
    // The merged text is at the limit and is now read as a host, so this shows that a file left at
    // the bound can still be edited and gives the host back.
    auto removed = merge_contribution(c.path, *merged, std::nullopt, {"k"});
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(*removed, c.host);
    // Takes the same document as the accepted merge above, so the one extra value or byte in the
    // host is what turns it into a refusal.
    EXPECT_TRUE(refused_with(merge_contribution(c.path, c.past_host, ContributionDocument{c.document, "k"}, {}),
                             ReasonCode::stale,
                             c.path + " would " + c.breach +
                                 " after this change, and a file beyond that limit could not be read again to take "
                                 "the change back; no effect was made"));
  }

  // The deepest value a host and a contribution may hold stands just as
  // deep in the result: depth is no bound a contribution can reach.
  const std::string deepest = "{\"a\":" + nested(127) + "}";
  // Both values hang directly from the root, one under a and one under k, and each reaches level
  // 128. Members side by side do not add their depths, so the result is no deeper than either
  // input.
  auto deep =
      merge_contribution("settings.json", deepest, ContributionDocument{"{\"k\":" + nested(127) + "}", "k"}, {});
  ASSERT_TRUE(deep) << deep.error().display();
  // Reading the result again is the point here: a merge that returned text the parser then refused
  // could not be undone.
  EXPECT_TRUE(parse_json_document(*deep, "settings.json"));
}

// A host the user grew past a bound can be neither read nor edited: the
// refusal keeps the stale text and names the path, the bound and the way
// out, whether keys are to be withdrawn or a contribution put in.
TEST(StructuredEdit, AHostGrownPastABoundIsRefusedByName) {
  // The value under a starts at level 1 and goes 128 further, so its innermost object is at level
  // 129, one past the limit.
  const std::string deep = "{\"a\":" + nested(128) + "}";
  // The two braces and max_document_bytes - 1 spaces make one byte more than the limit. It is an
  // empty object followed by white space, so nothing but its size is wrong with it. The TOML row
  // gets the same size from one comment line.
  const std::string big = "{}" + std::string(structured_limits::max_document_bytes - 1, ' ');
  struct Case {
    std::string path;
    std::string current;
    // Selects the request as well as the wording: true passes k as owned with no contribution,
    // false passes a contribution with nothing owned.
    bool withdrawing;
    // Ends in the middle of a sentence, at the point where "this provider reads in a file it
    // shares" follows, so a new row has to end in words that lead on to that.
    std::string breach;
  };
  const std::vector<Case> cases = {
      {"x.jsonc", with_values(20'001), true, "holds more than 20000 JSON values, more than"},
      {"settings.json", deep, true, "nests a value more than 128 levels below its root, deeper than"},
      {"settings.json", big, false, "is 4194305 bytes, more than the 4194304 bytes"},
      {"config.toml", "#" + std::string(structured_limits::max_document_bytes, ' '), true,
       "is 4194305 bytes, more than the 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.breach);
    // The contribution is wrapped in std::optional by hand because both branches of the
    // conditional need a common type, and std::nullopt has none with a plain ContributionDocument.
    const std::optional<ContributionDocument> contribution =
        c.withdrawing ? std::nullopt : std::optional(ContributionDocument{R"({"k": {}})", "k"});
    const std::vector<std::string> owned = c.withdrawing ? std::vector<std::string>{"k"} : std::vector<std::string>{};
    // Only the clause about what can't be done differs between the two requests; the way out is
    // the same, because in both cases the user has to bring the file back within the limit first.
    EXPECT_TRUE(refused_with(
        merge_contribution(c.path, c.current, contribution, owned), ReasonCode::stale,
        kStale + "; " + c.path + " " + c.breach + " this provider reads in a file it shares, so " +
            (c.withdrawing ? "the keys it owns there cannot be withdrawn" : "it cannot be edited") +
            "; no effect was made; once the file is back within that limit, plan and apply the change again"));
  }
}

TEST(StructuredEdit, ContributionFileChecksTheClaimAgainstTheFile) {
  const std::string current = "{\"a\": 1}\n";
  // sha256 of the current bytes, from Python's hashlib.
  const json::Value digest = "sha256:e8c628edc9968ef0c668f54e0ba2636b35503357eb1aca0ddc828aeace432f67";
  // A null digest claims that there was no file when the contribution was planned. It is refused
  // if the file exists and is the value to give when the file is to be created.
  const json::Value null_digest = nullptr;
  // Has the form of a digest but is not that of the current bytes, so the row that uses it is
  // refused for the mismatch and not for its form.
  const json::Value other_digest = "sha256:" + std::string(64, '0');
  const std::string document = R"({"k": {"x": 1}})";
  const std::vector<std::string> owned = {"k"};
  // A row starts from a claim that would fit and spoils one thing, so the cause expected is the
  // only one that applies. As the rows are written by position, they have to spell out the fields
  // before the one they change.
  struct Case {
    std::string name;
    std::string path = "settings.json";
    bool exists = true;
    std::string parser = "json/1";
    std::string key = "k";
    // Points at one of the digests above, which have to outlive the rows. The loop dereferences it
    // unchecked, so a row must set it.
    const json::Value* host = nullptr;
    // No list and an empty list are kept apart, since both can occur for a file recorded as
    // written whole, and both are refused then.
    std::optional<std::vector<std::string>> owned;
    // True when the path is recorded as written before. Together with a list that names keys this
    // is accepted, as the first merge after the loop shows; without any key it means the file was
    // written whole.
    bool recorded = false;
    bool declared = true;
    std::string cause;  // after the stale text and "; ", or empty
  };
  // The advice is the same for all three kinds of mismatch; the caller's words say whether the
  // bytes differ, the file has appeared or the file has gone.
  const auto planned_against = [](std::string_view path, std::string_view what) {
    return fmt::format("the bundle's contribution to {} was planned against {}; no effect was made; plan again with "
                       "a bundle whose contribution is planned against {} as it stands",
                       path, what, path);
  };
  // The names toml/1 and json/1 are fixed in the text, so it fits only rows that claim toml/1 for
  // a .json or .jsonc file. Both of those extensions take json/1.
  const auto parser = [](std::string_view path) {
    return fmt::format("the bundle's contribution to {} names the parser toml/1, and that file takes json/1; no "
                       "effect was made; plan again with a bundle whose contribution names json/1",
                       path);
  };
  const std::string whole =
      "this provider recorded writing settings.json whole, so no contribution can own a key of it; no effect was "
      "made; plan again with a bundle that declares settings.json whole";
  const std::vector<Case> refusals = {
      {"a parser that does not fit the extension", "settings.json", true, "toml/1", "k", &digest, {}, false, true,
       parser("settings.json")},
      {"a jsonc file claimed by the TOML parser", "settings.jsonc", true, "toml/1", "k", &digest, {}, false, true,
       parser("settings.jsonc")},
      {"no parser for the extension", "settings.yml", true, "json/1", "k", &digest, {}, false, true,
       "settings.yml takes no contribution: only a file named .json, .jsonc or .toml does; no effect was made; plan "
       "again with a bundle that declares settings.yml without one"},
      {"a host digest of other bytes", "settings.json", true, "json/1", "k", &other_digest, {}, false, true,
       planned_against("settings.json", "other bytes than the file holds now")},
      {"a null host digest while the file exists", "settings.json", true, "json/1", "k", &null_digest, {}, false,
       true, planned_against("settings.json", "no file, and the file exists now")},
      {"a host digest while the file is missing", "settings.json", false, "json/1", "k", &digest, {}, false, true,
       planned_against("settings.json", "a file that does not exist now")},
      {"an invalid key", "settings.json", true, "json/1", "", &digest, {}, false, true,
       "the bundle's contribution to settings.json names an ownership key this provider cannot own (1 to 255 bytes "
       "of UTF-8 without control characters); no effect was made; plan again with a bundle whose contribution names "
       "one"},
      {"a path written whole", "settings.json", true, "json/1", "k", &digest, std::nullopt, true, true, whole},
      {"a path recorded as owned whole", "settings.json", true, "json/1", "k", &digest, std::vector<std::string>{},
       true, true, whole},
      {"no declared document", "settings.json", true, "json/1", "k", &digest, std::nullopt, false, false},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    // An empty optional stands for a file, or a declared document, that is not there. The existing
    // file gets the bytes the good digest was taken from.
    std::optional<FileImage> file;
    if (c.exists) file = FileImage{current, 0644};
    std::optional<FileImage> declared;
    if (c.declared) declared = FileImage{document, 0600};
    auto desired = forward_contribution_file(c.path, file, declared, ContributionClaim{c.parser, c.key, *c.host},
                                             c.owned, c.recorded);
    // The row without a declared document sets no cause and so expects the stale text alone.
    EXPECT_TRUE(refused_with(desired, ReasonCode::stale, c.cause.empty() ? kStale : kStale + "; " + c.cause));
  }

  // The mode is the declared one narrowed by the current file's.
  auto desired = forward_contribution_file("settings.json", FileImage{current, 0640}, FileImage{document, 0604},
                                           ContributionClaim{"json/1", "k", digest}, owned, true);
  ASSERT_TRUE(desired) << desired.error().display();
  // The member goes on the line the file already has, and the newline at its end stays. k is
  // listed as owned but is not in the file, which does not hinder the merge.
  EXPECT_EQ(desired->content(), "{\"a\": 1, \"k\": {\"x\": 1}}\n");
  // Only permission bits set in both modes remain: 0640 and 0604 share 0600, so the group loses
  // the read bit the file had and others don't gain the one declared.
  EXPECT_EQ(desired->mode(), 0600u);

  // With no file and a null digest the claim holds, and the contribution becomes the whole file.
  // There is no current mode to narrow by, so the declared 0644 is used unchanged.
  auto created = forward_contribution_file("themes/t.toml", std::nullopt, FileImage{"[k]\nx = 1\n", 0644},
                                           ContributionClaim{"toml/1", "k", null_digest}, std::nullopt, false);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->content(), "[k]\nx = 1\n");
  EXPECT_EQ(created->mode(), 0644u);

  // A mode the engine does not write is its catch-all error.
  auto odd = forward_contribution_file("settings.json", std::nullopt, FileImage{document, 0200},
                                       ContributionClaim{"json/1", "k", null_digest}, std::nullopt, false);
  // The mode 0200 gives the owner write but not read permission. The claim itself is in order, so
  // the refusal comes from the mode, and it has another reason code and none of the stale text.
  EXPECT_TRUE(refused_with(odd, ReasonCode::recovery_required,
                           "forward configuration request, content or physical target changed; recovery requires "
                           "the original request"));
}

// The form a value under an owned key is compared in: the same for the
// file laid out anew around the same value, different as soon as the value
// itself differs, a string's inner white space included.
TEST(OwnedKeyValue, LayoutIsNoChangeOfTheValue) {
  struct Case {
    const char* name;
    const char* path;
    // The whole file as the provider left it, while now is the whole file at the later time. Only
    // what stands under k is compared, so other members may come, go or change.
    std::string written;
    std::string now;
    bool same;
  };
  // In the first row a goes from 1 to 2 and the members of k swap places, yet the forms are equal.
  // In the TOML rows spaces around = and a comment after the header are layout, while characters
  // within quotes are value: two spaces more in a multi-line string make a difference. The row
  // with 'a # b' and 'a # c' shows that a hash inside a string does not start a comment; if it
  // did, both would be cut to the same text and compare equal.
  const Case cases[] = {
      {"JSON re-indented, members reordered", "settings.json", R"({"a":1,"k":{"x":1,"y":[1,2]}})",
       "{\n    \"k\": {\n        \"y\": [1, 2],\n        \"x\": 1\n    },\n    \"a\": 2\n}\n", true},
      {"JSON with a float, re-indented", "settings.json", R"({"k":{"x":1.50}})", "{\n  \"k\": { \"x\": 1.50 }\n}",
       true},
      {"JSON value changed", "settings.json", R"({"k":{"x":"m"}})", R"({"k":{"x":"mine"}})", false},
      {"JSON string's white space changed", "settings.json", R"({"k":"a b"})", R"({"k":"a  b"})", false},
      {"JSONC comments added", "extensions/a.jsonc", R"({"k":{"x":1}})", "{\n  // mine\n  \"k\": {\"x\": 1,},\n}",
       true},
      {"TOML re-indented, commented, another item beside", "themes/t.toml", "[k]\nx = 1\ny = \"a b\"\n",
       "top = 1\n\n[k]  # ours\n  x=1\n\n  y =  \"a b\"\n[other]\nz = 2\n", true},
      {"TOML value changed", "themes/t.toml", "[k]\nx = 1\n", "[k]\nx = 2\n", false},
      {"TOML string's white space changed", "themes/t.toml", "[k]\ny = \"a b\"\n", "[k]\ny = \"a  b\"\n", false},
      {"TOML multi-line string re-indented inside", "themes/t.toml", "[k]\ny = \"\"\"\n  a\n\"\"\"\n",
       "[k]\ny = \"\"\"\n    a\n\"\"\"\n", false},
      {"TOML literal string holding a hash", "themes/t.toml", "[k]\ny = 'a # b'\n", "[k]\ny = 'a # c'\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = owned_key_value_form(c.path, c.written, "k");
    const auto now = owned_key_value_form(c.path, c.now, "k");
    // Both forms must exist before they are compared, since two empty results would otherwise look
    // like an unchanged value.
    ASSERT_TRUE(written && now);
    // Compares the outcome of the comparison with what the row expects, so rows that must differ
    // are checked by the same line. Both forms are printed on failure.
    EXPECT_EQ(*written == *now, c.same) << *written << " | " << *now;
  }
  // No value to compare: the key is not there, or the text does not read.
  EXPECT_FALSE(owned_key_value_form("settings.json", R"({"a":1})", "k"));
  // The text ends inside the object, so it can't be read. The result is empty, just as for a key
  // that is not there, and the caller can't tell the two apart from it.
  EXPECT_FALSE(owned_key_value_form("settings.json", "{", "k"));
  EXPECT_FALSE(owned_key_value_form("themes/t.toml", "[a]\n", "k"));
  // Two keys are asked for and the file holds only k, so one digest comes back: b is left out and
  // gets no entry of its own.
  EXPECT_EQ(owned_key_digests("settings.json", R"({"k":1,"a":2})", {"k", "b"}).size(), 1u);
}

}  // namespace
}  // namespace tolo
