/*
 * Holds the two JSON readers for bundle metadata to their exact behaviour. The manifest reader is
 * strict and reports failures with the line and column reached, so those tests build their text
 * from shared fragments of known length. The passport reader gives no value when it cannot read
 * its input. Both accept an array in place of an object, with fields taken by position.
 */
#include <gtest/gtest.h>

#include "provider-v3/src/bundle/manifest.hpp"

namespace tolo {
namespace {

// The required members, then whatever a case adds.
std::string manifest_with(const std::string& more = "") {
  // This text is 120 bytes once closed, and the columns expected below count on it: an extra x
  // lands in column 121. Changing any member here shifts them.
  std::string text = R"({"schema_version":1,"bundle_format":"qarn-bundle/2","protocol_version":1,)"
                     R"("harness_id":"tolo","bundle_digest":"sha256:x")";
  if (!more.empty()) text += "," + more;
  return text + "}";
}

// The object is left open so that a case can add members before closing it. JSON has no octal, so
// mode 0644 is written 420, which is 6*64 + 4*8 + 4.
const std::string kFile = R"({"path":"a","digest":"d","byte_length":1,"mode":420)";

TEST(BundleManifest, RefusalsCarryTheReadersText) {
  // Null is refused for files and limits, though both may be left out. Repeated keys are refused
  // even inside the unknown member x, so skipped content must still be checked for duplicates.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"schema_version":1})", "missing field `bundle_format` at line 1 column 20"},
      {manifest_with(R"("files":null)"), "invalid type: null, expected a sequence at line 1 column 132"},
      {manifest_with(R"("limits":null)"), "invalid type: null, expected struct Limits at line 1 column 133"},
      {manifest_with(R"("bundle_digest":"sha256:x")"), "duplicate field `bundle_digest` at line 1 column 135"},
      {manifest_with(R"("x":{"k":1,"k":1})"), "duplicate field `k` at line 1 column 134"},
      {manifest_with("\"files\":[" + kFile + R"(,"kind":1}])"),
       "invalid type: integer `1`, expected a file kind at line 1 column 189"},
      {manifest_with("\"files\":[" + kFile + R"(,"contribution":{"parser_id":"json/1","ownership_key":"k"}}])"),
       "missing field `host_digest` at line 1 column 238"},
      {manifest_with(R"("files":[{"path":"a","digest":"d","byte_length":1}])"),
       "missing field `mode` at line 1 column 170"},
      {manifest_with() + "x", "trailing characters at line 1 column 121"},
  };
  for (const auto& [text, reader_text] : cases) {
    auto result = parse_bundle_manifest(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().reason, ReasonCode::unsupported_bundle_format);
    EXPECT_EQ(result.error().message, "bundle.json does not parse: " + reader_text) << text;
  }
}

TEST(BundleManifest, IntegerRanges) {
  // The field holds 32 unsigned bits: 4294967296 is one too many, and 1.0 is refused although it
  // is whole. substr(19) cuts off {"schema_version":1 and keeps the comma after it.
  for (std::string v : {"-1", "1.0", "4294967296"})
    EXPECT_FALSE(parse_bundle_manifest(R"({"schema_version":)" + v + manifest_with().substr(19))) << v;
  auto widest = parse_bundle_manifest(R"({"schema_version":4294967295)" + manifest_with().substr(19));
  ASSERT_TRUE(widest) << widest.error().message;
  EXPECT_EQ(widest->schema_version, 4294967295u);
}

TEST(BundleManifest, DefaultsNullsKindsAndExtraMembers) {
  auto plain = parse_bundle_manifest(manifest_with(R"("future":{"anything":[1.5,null]})"));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->target_scope);
  EXPECT_FALSE(plain->projection_profile);
  EXPECT_TRUE(plain->files.empty());
  EXPECT_FALSE(plain->limits.max_files);
  EXPECT_FALSE(plain->conversion_report.complete);

  // For these two members null means the same as absent.
  auto nulls = parse_bundle_manifest(manifest_with(R"("target_scope":null,"projection_profile":null)"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->target_scope);

  // An unknown kind such as directory is kept as unrecognised instead of failing the parse, and a
  // kind may also be an object with a null value. host_digest may be null but not missing. The
  // last entry is in array form, with 493 being mode 0755.
  const std::string files = "\"files\":[" + kFile + "}," + kFile + R"(,"kind":"directory"},)" + kFile +
                            R"(,"kind":{"hardlink":null},"contribution":{"parser_id":"json/1","ownership_key":"k","host_digest":null}},)" +
                            R"(["b","d",2,493,"o","symlink",null]],"limits":{"max_files":null,"max_file_bytes":7})";
  auto m = parse_bundle_manifest(manifest_with(files));
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->files.size(), 4u);
  EXPECT_EQ(m->files[0].kind, bundle::BundleFileKind::file);
  EXPECT_EQ(m->files[1].kind, bundle::BundleFileKind::unrecognised);
  EXPECT_EQ(m->files[2].kind, bundle::BundleFileKind::hardlink);
  ASSERT_TRUE(m->files[2].contribution);
  EXPECT_TRUE(m->files[2].contribution->host_digest.is_null());
  EXPECT_EQ(m->files[3].path, "b");
  EXPECT_EQ(m->files[3].mode, 493u);
  EXPECT_EQ(m->files[3].kind, bundle::BundleFileKind::symlink);
  EXPECT_FALSE(m->limits.max_files);
  EXPECT_EQ(m->limits.max_file_bytes, 7u);

  // The array form of the whole manifest: positions 1 to 4 and 9 are required.
  auto array = parse_bundle_manifest(R"([1,"qarn-bundle/2",1,"tolo",null,null,[],"b","sha256:x"])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->bundle_digest, "sha256:x");
  // Optional positions can be left off the end, as the nine elements above show, but five stop
  // before the required bundle_digest.
  auto short_array = parse_bundle_manifest(R"([1,"qarn-bundle/2",1,"tolo",null])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message,
            "bundle.json does not parse: invalid length 5, expected struct Manifest with 14 elements at line 1 "
            "column 33");
}

TEST(SetupPassport, UnreadablePassportsAreEmptyNotErrors) {
  // Unlike target_scope in the manifest, a null version is a failure here and does not count as
  // absent.
  for (std::string text : {R"({"stable_id":5})", "not json", R"({"stable_id":"a","stable_id":"a"})",
                           R"({"stable_id":"a"} x)", R"({"version":null})"})
    EXPECT_FALSE(parse_setup_passport(text)) << text;
  // The fallback x and y would show up if parsing had failed, so empty strings prove that an empty
  // array is read as a passport with both fields at their defaults.
  auto empty = parse_setup_passport("[]").value_or(SetupPassport{"x", "y"});
  EXPECT_EQ(empty.stable_id, "");
  EXPECT_EQ(empty.version, "");
  auto partial = parse_setup_passport(R"({"stable_id":"01J","other":[1]})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->stable_id, "01J");
  EXPECT_EQ(partial->version, "");
  auto array = parse_setup_passport(R"(["01J","1.2"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->version, "1.2");
}

}  // namespace
}  // namespace tolo
