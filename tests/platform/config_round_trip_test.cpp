// Contributing an item to a user's configuration file and withdrawing it
// again gives the file back byte for byte, and the file in between reads as
// the user's document plus the contributed key.

#include <gtest/gtest.h>

#include <string>

#include "platform/config_text/json_root_editor.hpp"
#include "platform/config_text/toml_document.hpp"
#include "platform/json/reader.hpp"
#include "platform/support/config_hosts.hpp"

namespace tolo::config_text {
namespace {

// Both editors work on this one key, and no host may hold it already: removing it again could not
// then give the host's text back.
constexpr std::string_view kKey = "agent";

// Both texts are parsed before the edit, since put takes a parsed document. A function that
// returns a string cannot use ASSERT_TRUE, so a failed parse is recorded by the EXPECT and an
// empty string goes back, which the caller's comparisons then report.
std::string toml_contributed(std::string_view host, std::string_view source) {
  auto document = TomlDocument::parse(host);
  auto contribution = TomlDocument::parse(source);
  EXPECT_TRUE(document && contribution);
  if (!document || !contribution) return {};
  document->put(kKey, *contribution);
  return document->print();
}

std::string toml_withdrawn(std::string_view text) {
  auto document = TomlDocument::parse(text);
  EXPECT_TRUE(document) << document.error().message << " at " << document.error().offset;
  if (!document) return {};
  EXPECT_TRUE(document->remove(kKey));
  return document->print();
}

// The fatal assertions in here end this one pair only, and the loop in the test goes on to the
// next; the trace names the pair that failed.
void check_toml(const test::HostDocument& host, const test::HostDocument& contribution) {
  SCOPED_TRACE(host.name + " + " + contribution.name);
  auto before = TomlDocument::parse(host.text);
  ASSERT_TRUE(before) << before.error().message;
  const std::string contributed = toml_contributed(host.text, contribution.text);
  // The user's items keep their kinds and the key is a top-level table.
  auto after = TomlDocument::parse(contributed);
  ASSERT_TRUE(after) << contributed;
  auto expected = before->items();
  // The kind is read from the contribution parsed by itself, so the merged document has to keep it
  // the way it was written, not just hold the key.
  expected.emplace(kKey, TomlDocument::parse(contribution.text)->item_kind(kKey));
  EXPECT_EQ(after->items(), expected) << contributed;
  EXPECT_EQ(toml_withdrawn(contributed), host.text) << contributed;
}

TEST(ConfigRoundTrip, TomlGivesEveryHostBack) {
  for (const auto& host : test::toml_hosts())
    for (const auto& contribution : test::toml_contributions()) check_toml(host, contribution);
}

// One flag turns on comments and trailing commas together, so strict JSON refuses both.
json::ReadOptions syntax(bool jsonc) { return {.comments = jsonc, .trailing_commas = jsonc}; }

std::string json_contributed(std::string_view host, std::string_view source, bool jsonc) {
  auto root = json::read(host, syntax(jsonc));
  auto document = json::read(source, syntax(jsonc));
  EXPECT_TRUE(root && document);
  if (!root || !document) return {};
  JsonRootEditor editor(host, *root);
  for (const json::Member& member : document->as_object()) {
    // Other members of the contribution are passed over; only the value under the key reaches the
    // host.
    if (member.key != kKey) continue;
    const auto indent = line_indent(source, member.key_begin);
    // The value is cut from the source as written, its end exclusive: in {"agent": {"x": 1}} it
    // runs from 10 to 18, eight characters. Its own line's indent goes along, or two spaces where
    // line_indent gives none.
    editor.put(kKey, source.substr(member.value.begin, member.value.end - member.value.begin),
               indent ? *indent : std::string_view("  "));
  }
  return editor.text();
}

std::string json_withdrawn(std::string_view text, bool jsonc) {
  auto root = json::read(text, syntax(jsonc));
  EXPECT_TRUE(root) << root.error().display();
  if (!root) return {};
  JsonRootEditor editor(text, *root);
  EXPECT_TRUE(editor.remove(kKey));
  return editor.text();
}

void check_json(const test::HostDocument& host, const test::HostDocument& contribution, bool jsonc) {
  SCOPED_TRACE(host.name + (jsonc ? " (jsonc) + " : " + ") + contribution.name);
  const std::string contributed = json_contributed(host.text, contribution.text, jsonc);
  // The user's members and values, then the key with the contributed value.
  auto after = json::read(contributed, syntax(jsonc));
  ASSERT_TRUE(after) << contributed;
  json::Value expected = *json::read(host.text, syntax(jsonc));
  const json::Value document = *json::read(contribution.text, syntax(jsonc));
  expected.as_object().set(std::string(kKey), *document.as_object().find(kKey));
  EXPECT_EQ(*after, expected) << contributed;
  EXPECT_EQ(json_withdrawn(contributed, jsonc), host.text) << contributed;
}

TEST(ConfigRoundTrip, JsonAndJsoncGiveEveryHostBack) {
  // Addresses are kept after the loops below end, so the lists of hosts must outlive them. Strict
  // hosts come in twice, once under each syntax.
  std::vector<std::pair<const test::HostDocument*, bool>> hosts;
  for (const auto& host : test::json_hosts()) hosts.emplace_back(&host, false);
  for (const auto& host : test::json_hosts()) hosts.emplace_back(&host, true);
  for (const auto& host : test::jsonc_hosts()) hosts.emplace_back(&host, true);
  for (const auto& [host, jsonc] : hosts) {
    std::vector<const test::HostDocument*> contributions;
    for (const auto& c : test::json_contributions()) contributions.push_back(&c);
    // These may hold what the strict reader refuses, so they are paired only with hosts read as
    // JSONC.
    if (jsonc)
      for (const auto& c : test::jsonc_contributions()) contributions.push_back(&c);
    for (const test::HostDocument* contribution : contributions) check_json(*host, *contribution, jsonc);
  }
}

}  // namespace
}  // namespace tolo::config_text
