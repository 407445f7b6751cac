/*
 * Supplies fixed lists of TOML and JSON texts, each list built on the first call to its function
 * and then shared by reference among all callers. Hosts and contributions of one format are meant
 * to be combined, and no host has an "agent" key of its own, so whatever appears under that key
 * came from a contribution. The exact bytes are the point: line ends, blanks and a missing final
 * line end must survive any reformatting of the literals.
 */
#pragma once
// Small host documents of every shape a user's configuration file takes, and
// contributions to put into them under the key "agent", for the round-trip
// tests of the structured editors: contributing and then withdrawing must
// give every host back byte for byte.

#include <string>
#include <vector>

namespace tolo::test {

// Serves for contributions too. The name says which trait of the text matters, and the text is the
// complete document.
struct HostDocument {
  std::string name;
  std::string text;
};

inline const std::vector<HostDocument>& toml_hosts() {
  // Several texts mislead an editor that works line by line, such as a bracketed line or a #
  // inside a multi-line string. Where a byte-order mark comes before a letter, the literal is
  // split in two, because the a of "a = 1" would otherwise be read as a further digit of the \xbf
  // escape.
  static const std::vector<HostDocument> hosts = {
      {"empty", ""},
      {"one line end", "\n"},
      {"white space only", "\n\n  \t\n"},
      {"white space only without a final line end", "  \n\t"},
      {"a comment", "# only a comment\n"},
      {"a comment without a final line end", "# c"},
      {"comments and blank lines", "# one\n\n# two\n\n"},
      {"root keys", "name = \"x\"\nport = 1\n"},
      {"a root key without a final line end", "name = \"x\""},
      {"a trailing comment without a final line end", "key = \"value\" # trailing comment"},
      {"root keys and trailing blank lines", "name = \"x\"\n\n\n"},
      {"an empty inline table", "a = { }\n"},
      {"comments before and after a table", "# top\n\n# servers\n[server]\nport = 1 # inline\n# after\n"},
      {"root keys then a table", "# settings\nname = \"x\"\n\n[server]\nport = 1\n"},
      {"a root key with a comment before the header", "a = 1\n# about t\n\n[t]\n"},
      {"dotted keys", "fruit.apple.color = 'red'\nfruit.apple.taste.sweet = true\n\n[fruit.apple.texture]\nsmooth = 1\n"},
      {"dotted keys in a table", "[x]\ny.z = 1\n"},
      {"implied tables", "[a.b.c]\nx = 1\n[a]\ny = 2\n"},
      {"arrays of tables", "[[products]]\nname = \"Hammer\"\n\n[[products]]\n\n[[products]]\nname = \"Nail\"\n"},
      {"inline tables", "point = { x = 1, y = 2 }\nanimal = { type.name = \"pug\" }\n"},
      {"multi-line strings", "s = \"\"\"\nline\n[not.a.header]\n\"\"\"\nl = '''\n# not a comment\n\n'''\n"},
      {"a multi-line array", "a = [\n  1, # one\n  2,\n]\n\n[t]\n"},
      {"tables ending in a blank line", "[t]\nb = 1\n\n"},
      {"tables ending in a blank line of blanks", "[t]\n  \n"},
      {"a comment ends the file without a line end", "[t]\nb = 1\n# end"},
      {"headers, blank lines and a trailing comment", "# head\n\n[a]\n\n[b]\nx = 1\n\n\n# trailing\n"},
      {"CRLF", "a = 1\r\n# crlf\r\n[t]\r\nb = 2\r\n"},
      {"CRLF without a final line end", "a = 1\r\n\r\n[t]\r\nb = 2"},
      {"CRLF white space only", "\r\n\r\n"},
      {"mixed line ends", "a = 1\r\nb = 2\n"},
      {"a byte-order mark", "\xef\xbb\xbf" "a = 1\n"},
      {"a byte-order mark alone", "\xef\xbb\xbf"},
      {"a byte-order mark before a table", "\xef\xbb\xbf[t]\nb = 1\n"},
      {"a byte-order mark before white space", "\xef\xbb\xbf\n\n"},
  };
  return hosts;
}

inline const std::vector<HostDocument>& toml_contributions() {
  // Placement matters in TOML: a root key such as agent.mode has to go above the first table
  // header, since after [t] it would become a key of t. An [agent] header placed above root keys
  // would in turn take those keys over. The last entry brings CRLF into hosts that may use plain
  // line feeds.
  static const std::vector<HostDocument> contributions = {
      {"a table", "[agent]\nname = \"a\"\n"},
      {"an inline table", "agent = { name = \"a\", tools = [1, 2] }\n"},
      {"dotted keys with a comment between", "agent.name = \"a\"\n# about tools\nagent.tools = [1, 2]\n"},
      {"tables with their comments",
       "# provider\n[agent]\nname = \"a\"\n\n# tool settings\n[agent.tools]\nx = 1\n[[agent.hooks]]\ncmd = \"c\"\n"},
      {"dotted keys and a table", "agent.mode = 'm'\n[agent.sub]\nv = 1\n"},
      {"a multi-line string", "[agent]\nprompt = \"\"\"\nhello\n\n\"\"\"\n"},
      {"CRLF without a final line end", "[agent]\r\nname = \"a\""},
  };
  return contributions;
}

// Hosts for "settings.json" (strict) and "settings.jsonc" (comments and
// trailing commas).
inline const std::vector<HostDocument>& json_hosts() {
  // All of these are valid strict JSON. An empty object takes a first member without a comma,
  // while the others need one after their last value, wherever the blanks stand.
  static const std::vector<HostDocument> hosts = {
      {"empty object", "{}"},
      {"blank object", "{ }"},
      {"object over two lines", "{\n}\n"},
      {"one member between blanks", "{ \"theme\": \"dark\" }"},
      {"compact", "{\"a\":1}"},
      {"indented", "{\n  \"a\": 1,\n  \"b\": [1, 2]\n}\n"},
      {"odd spacing", "{\"a\" :[1, 2] ,\n\t\"b\"\t:\t{\"c\": null}}"},
      {"blanks before commas", "{\"a\": 1 , \"b\": 2 }"},
      {"CRLF", "{\r\n  \"a\": 1\r\n}\r\n"},
      {"no final line end", "{\n  \"a\": 1\n}"},
      {"trailing blank lines", "{\"a\": 1}\n\n\n"},
      {"white space around the object", "\n  {\"a\": 1}  \n"},
  };
  return hosts;
}

inline const std::vector<HostDocument>& jsonc_hosts() {
  // A comma added for a new member must not land inside a comment: after "1 // note" on the same
  // line it would be lost. A host that already ends in a comma must not get a second one, and the
  // commented-out "b" is not a member.
  static const std::vector<HostDocument> hosts = {
      {"comments everywhere", "// top\n{\n  // mine\n  \"theme\": \"dark\", // keep\n}\n"},
      {"a comment-only object", "{ // nothing yet\n}"},
      {"a block comment in an empty object", "{ /* c */ }"},
      {"a comment after the last member", "{\n  \"a\": 1 // note\n}\n"},
      {"a comment on the brace's line", "{\"a\": 1 // note\n}"},
      {"commented-out members", "{\n  \"a\": 1\n  // \"b\": 2\n}"},
      {"a trailing comma and a comment", "{\n  \"a\": 1, /* after */\n}\n"},
      {"a trailing comma, compact", "{\"a\":1,}"},
      {"comments around the object", "/* lead */ {\"a\": 1} // tail"},
      {"CRLF with comments", "{\r\n  // c\r\n  \"a\": 2,\r\n}\r\n"},
      {"a comment before the first member", "{\n  /* first */ \"a\": 1\n}\n"},
  };
  return hosts;
}

inline const std::vector<HostDocument>& json_contributions() {
  // Each is a whole document, so the agent member has to be taken out of its outer braces before
  // it can join a host.
  static const std::vector<HostDocument> contributions = {
      {"one line", "{\"agent\": {\"name\": \"a\"}}"},
      {"over lines", "{\n  \"agent\": {\n    \"name\": \"a\",\n    \"tools\": [1, 2]\n  }\n}\n"},
      {"CRLF", "{\r\n  \"agent\": {\r\n    \"name\": \"a\"\r\n  }\r\n}"},
  };
  return contributions;
}

inline const std::vector<HostDocument>& jsonc_contributions() {
  // Kept apart from the strict list because the comment and the trailing commas, one inside agent
  // and one after it, are not valid there.
  static const std::vector<HostDocument> contributions = {
      {"with its own comments", "{\n  \"agent\": {\n    // why\n    \"x\": 1,\n  },\n}\n"},
  };
  return contributions;
}

}  // namespace tolo::test
