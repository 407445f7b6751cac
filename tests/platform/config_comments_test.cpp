// Comments a user writes around the members and items of a configuration
// file: whatever the editors take out, every comment outside it stays, a
// line comment still ended by its line's end, and the result reads again.
// Contributing and withdrawing again gives the file back byte for byte.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/config_text/json_root_editor.hpp"
#include "platform/config_text/toml_document.hpp"
#include "platform/json/reader.hpp"

namespace tolo::config_text {
namespace {

constexpr json::ReadOptions kJsonc{.comments = true, .trailing_commas = true};

std::vector<std::string> keys_of(const json::Value& root) {
  std::vector<std::string> keys;
  for (const json::Member& member : root.as_object()) keys.push_back(member.key);
  return keys;
}

std::string jsonc_put(std::string_view text, std::string_view value) {
  auto root = json::read(text, kJsonc);
  EXPECT_TRUE(root) << text;
  if (!root) return {};
  JsonRootEditor editor(text, *root);
  editor.put("agent", value);
  return editor.text();
}

std::string jsonc_removed(std::string_view text, const std::vector<std::string>& names) {
  auto root = json::read(text, kJsonc);
  EXPECT_TRUE(root) << root.error().display() << "\n" << text;
  if (!root) return {};
  JsonRootEditor editor(text, *root);
  for (const std::string& name : names) EXPECT_TRUE(editor.remove(name)) << name;
  return editor.text();
}

TEST(ConfigComments, JsoncMembersGoAndTheirCommentsStay) {
  // The exact text for the cases a user meets first: a line comment above
  // the only member of a file written compact, and one after a member.
  const struct {
    std::string text;
    std::vector<std::string> removed;
    std::string expected;
  } exact[] = {
      {"{\n// my note\n\"agent\": {\"x\": 1}}", {"agent"}, "{\n// my note\n}"},
      {"{// my note\n\"agent\": {\"x\": 1}}\n", {"agent"}, "{// my note\n}\n"},
      {"{\r\n// my note\r\n\"agent\": {}}", {"agent"}, "{\r\n// my note\r\n}"},
      {"{\"a\": 1, // about a\n\"agent\": {}}", {"agent"}, "{\"a\": 1 // about a\n}"},
      {"{\n  \"agent\": {}, // mine\n  \"b\": 2\n}", {"agent"}, "{\n  // mine\n  \"b\": 2\n}"},
      {"{\n  \"agent\" /* why */ : {},\n  \"b\": 2\n}", {"agent"}, "{\n  /* why */  \n  \"b\": 2\n}"},
      {"{\"agent\" // why\n: {}}", {"agent"}, "{ // why\n }"},
  };
  for (const auto& c : exact) EXPECT_EQ(jsonc_removed(c.text, c.removed), c.expected) << c.text;

  // Every object of members "a" and "b" (or "a" alone), laid out on one line
  // or over lines, with or without a trailing comma, and with no comment, a
  // line comment or a block comment at each of six places.
  enum Slot { open, key_a, after_a, before_b, key_b, before_close, slots };
  const std::array<std::string, 3> kinds = {"", "// c{}\n", "/* c{} */"};
  std::size_t hosts = 0;
  for (int members = 1; members <= 2; ++members)
    for (bool spread : {false, true})
      for (bool trailing : {false, true})
        for (int pick = 0; pick < 729; ++pick) {
          std::array<std::string, slots> at;
          std::vector<std::string> comments;
          for (int s = 0, p = pick; s < slots; ++s, p /= 3) {
            std::string kind = kinds[p % 3];
            if (const std::size_t brace = kind.find("{}"); brace != std::string::npos) {
              kind.replace(brace, 2, std::to_string(s));
              comments.push_back(kind);
            }
            at[s] = " " + kind;
          }
          if (members == 1 && (at[after_a] != " " || at[before_b] != " " || at[key_b] != " ")) continue;
          const std::string indent = spread ? "\n  " : "";
          std::string text = "{" + at[open] + indent + "\"a\"" + at[key_a] + ": 1";
          if (members == 2)
            text += at[after_a] + "," + at[before_b] + indent + "\"b\"" + at[key_b] + ": [2]";
          text += trailing ? at[before_close] + "," : at[before_close];
          text += spread ? "\n}\n" : "}";
          ++hosts;
          SCOPED_TRACE(text);
          ASSERT_TRUE(json::read(text, kJsonc));

          for (std::string_view value : {std::string_view("{\"x\": 1}"), std::string_view("{\n    \"x\": 1\n  }")}) {
            const std::string contributed = jsonc_put(text, value);
            auto read = json::read(contributed, kJsonc);
            ASSERT_TRUE(read) << contributed;
            EXPECT_EQ(keys_of(*read).back(), "agent") << contributed;
            EXPECT_EQ(jsonc_removed(contributed, {"agent"}), text) << contributed;
          }
          std::vector<std::vector<std::string>> removals = {{"a"}};
          if (members == 2) removals = {{"a"}, {"b"}, {"a", "b"}};
          for (const auto& removed : removals) {
            const std::string result = jsonc_removed(text, removed);
            auto read = json::read(result, kJsonc);
            ASSERT_TRUE(read) << result;
            EXPECT_EQ(keys_of(*read).size(), static_cast<std::size_t>(members) - removed.size()) << result;
            for (const std::string& comment : comments)
              EXPECT_NE(result.find(comment), std::string::npos) << comment << " in " << result;
          }
        }
  EXPECT_EQ(hosts, 2u * 2 * (729 + 27));
}

std::string toml_put(std::string_view text, std::string_view source) {
  auto document = TomlDocument::parse(text);
  auto item = TomlDocument::parse(source);
  EXPECT_TRUE(document && item) << text;
  if (!document || !item) return {};
  document->put("agent", *item);
  return document->print();
}

std::string toml_removed(std::string_view text, std::string_view key) {
  auto document = TomlDocument::parse(text);
  EXPECT_TRUE(document) << document.error().message << "\n" << text;
  if (!document) return {};
  EXPECT_TRUE(document->remove(key)) << key;
  return document->print();
}

TEST(ConfigComments, TomlItemsGoAndTheCommentsAroundThemStay) {
  // Root keys "a" and "b" and a table "t", with or without a comment line
  // before each of them, after "b" and at the end, a comment trailing the
  // lines of "a" and of the header, and with or without a final line end.
  // A comment on an item's own lines or between its lines goes with it.
  struct Place {
    std::string before;  // the line the comment goes before ("" for the end)
    bool trailing;
    std::string item;  // the item it belongs to, or ""
  };
  const std::vector<Place> places = {
      {"a = 1", false, ""}, {"a = 1", true, "a"}, {"b = 2", false, ""}, {"\n[t]", false, ""},
      {"[t]", true, "t"},   {"x = 3", false, "t"}, {"", false, ""},
  };
  const std::string base = "a = 1\nb = 2\n\n[t]\nx = 3\n";
  for (std::size_t pick = 0; pick < (1u << places.size()); ++pick)
    for (bool final_line_end : {true, false}) {
      std::string text = base;
      std::vector<std::pair<std::string, std::string>> comments;  // text, item
      for (std::size_t p = 0; p < places.size(); ++p) {
        if (!(pick >> p & 1)) continue;
        const Place& place = places[p];
        const std::string comment = "# c" + std::to_string(p);
        comments.emplace_back(comment, place.item);
        if (place.before.empty()) {
          text += comment + "\n";
        } else if (place.trailing) {
          text.insert(text.find(place.before) + place.before.size(), " " + comment);
        } else {
          text.insert(text.find(place.before) + (place.before[0] == '\n' ? 1 : 0), comment + "\n");
        }
      }
      if (!final_line_end) text.pop_back();
      SCOPED_TRACE(text);
      ASSERT_TRUE(TomlDocument::parse(text));

      for (std::string_view key : {"a", "b", "t"}) {
        const std::string result = toml_removed(text, key);
        auto read = TomlDocument::parse(result);
        ASSERT_TRUE(read) << result;
        EXPECT_EQ(read->items().size(), 2u) << result;
        for (const auto& [comment, item] : comments) {
          if (item != key) EXPECT_NE(result.find(comment), std::string::npos) << comment << " in " << result;
        }
      }

      // A contribution goes back whole, and a comment the user then writes
      // just above or below it stays when it is withdrawn.
      for (std::string_view source : {"agent = { x = 1 }\n", "[agent]\nx = 1\n", "agent.x = 1\n[agent.s]\ny = 2\n"}) {
        const std::string contributed = toml_put(text, source);
        ASSERT_TRUE(TomlDocument::parse(contributed)) << contributed;
        EXPECT_EQ(toml_removed(contributed, "agent"), text) << contributed;
        const std::string first = std::string(source.substr(0, source.find('\n')));
        std::string last = std::string(source.substr(source.rfind('\n', source.size() - 2) + 1));
        if (contributed.find(last) == std::string::npos) last.pop_back();
        std::string edited = contributed;
        edited.insert(edited.rfind(last) + last.size(), last.back() == '\n' ? "# below\n" : "\n# below");
        edited.insert(edited.find(first), "# above\n");
        const std::string result = toml_removed(edited, "agent");
        auto read = TomlDocument::parse(result);
        ASSERT_TRUE(read) << edited << "\n=>\n" << result;
        EXPECT_EQ(read->items().size(), 3u) << result;
        for (std::string_view comment : {"# above\n", "# below"})
          EXPECT_NE(result.find(comment), std::string::npos) << comment << " in " << result;
        for (const auto& [comment, item] : comments)
          EXPECT_NE(result.find(comment), std::string::npos) << comment << " in " << result;
      }
    }
}

}  // namespace
}  // namespace tolo::config_text
