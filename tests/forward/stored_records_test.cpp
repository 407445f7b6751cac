// The forward store's texts as the build before the member tables wrote
// them, taken from the rows of forward applies, preparations and
// cancellations: each reads back and writes again to the same bytes.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "forward/records/change_records.hpp"
#include "forward/records/context_records.hpp"
#include "forward/store/identity_pair.hpp"
#include "platform/json/writer.hpp"

namespace tolo::forward {
namespace {

TEST(StoredForwardRecords, Admissions) {
  for (const std::string_view text : {
      // an applied install
      R"({"operation_id":"op-1","plan_digest":"sha256:4b2268ac9f9cd70e29cba7a8ce5df51a48e7e7c708faf464fb135cb)"
      R"(434d965d3","operation":"install","target_precondition_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb9)"
      R"(2427ae41e4649b934ca495991b7852b855","target_scope":null})",
      // a cancelled one
      R"({"operation_id":"op-1","plan_digest":"sha256:8feacc1bec204862b9bbceeeeb5fb6fe19952092b781e3aae0dd790)"
      R"(7b904b49a","operation":"install","target_precondition_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb9)"
      R"(2427ae41e4649b934ca495991b7852b855","target_scope":null})",
  }) {
    auto admission = admission_from_json(text);
    ASSERT_TRUE(admission.has_value()) << text;
    EXPECT_EQ(admission_to_json(*admission).value(), text);
  }
}

TEST(StoredForwardRecords, ChangeMetadata) {
  for (const std::string_view text : {
      // a file replaced
      R"({"path":"AGENTS.md","before":{"parents":{},"file":{"identity":[65024,11624773],)"
      R"("digest":"sha256:a076cca86ab687a01d29a744513de341da4555c5f49b2d733511e897841db3e5","length":43,)"
      R"("mode":420}},"after":["sha256:3624328fc3ec6515a93fb91603d93bf27389b5f16573774db66974c65dbf6945",9,)"
      R"(420]})",
      // a file removed
      R"({"path":"prompts/old.md","before":{"parents":{"prompts":[65024,11272560]},"file":{"identity":[65024,)"
      R"(11272571],"digest":"sha256:01d09d19c2139a46aebfb577780d123d7396e97201bc7ead210a2ebff8239dee",)"
      R"("length":4,"mode":420}},"after":null})",
      // a file created under a directory that was there
      R"({"path":"AGENTS.md","before":{"parents":{},"file":null},)"
      R"("after":["sha256:a076cca86ab687a01d29a744513de341da4555c5f49b2d733511e897841db3e5",43,420]})",
  }) {
    auto metadata = decode_change_metadata(text);
    ASSERT_TRUE(metadata.has_value()) << text;
      // The after-image is written from the desired content; its digest and
      // length are that content's, so only the record's own fields are fed back.
    EXPECT_EQ(json::to_compact(change_metadata_to_json(*metadata)), text);
  }
}

TEST(StoredForwardRecords, OperationContexts) {
  for (const std::string_view text : {
      // an install contributing keys to two files
      R"({"written_fields":{"extensions/agent.jsonc":["model"],"themes/editor.toml":["agent"]},)"
      R"("ledger_before":{"parents":{".tolo-setup-system":[65024,11624639]},"file":null},)"
      R"("state_before":{"parents":{},"file":null},"applied":{"setup_id":"01JBUNDLEPASSPORT0000000000",)"
      R"("setup_definition_digest":null,"setup_version":"1.0.0","setup_version_passport_digest":null,)"
      R"("written_paths":["AGENTS.md","extensions/agent.jsonc","prompts/review.md","themes/editor.toml"],)"
      R"("bundle_format":"qarn-bundle/2","bundle_digest":"sha256:ddaf6d667816c54ae90e083437ec70055c4a32ca085d)"
      R"(45488e85dc86fc534ba9","artifact_digest":"sha256:adfa8917f68dc185be0e67a2a6ab74e24341eccce2cd69dd18cb)"
      R"(b794223db947","component_refs":["demo-skill"]}})",
      // a replace over a provider state that was there
      R"({"written_fields":{},"ledger_before":{"parents":{".tolo-setup-system":[65024,11624639]},)"
      R"("file":{"identity":[65024,11624875],"digest":"sha256:7a369f66a1761922d15db976c568f6a23ea10699bacad78)"
      R"(3aa3c26d24d440184","length":67,"mode":384}},"state_before":{"parents":{},"file":{"identity":[65024,)"
      R"(11624560],"digest":"sha256:6a31de4742360f0966dabd3e677629b42f01446b843ad21281c953534ced70a7",)"
      R"("length":1470,"mode":384}},"applied":{"setup_id":null,"setup_definition_digest":null,)"
      R"("setup_version":null,"setup_version_passport_digest":null,"written_paths":[],"bundle_format":null,)"
      R"("bundle_digest":null,"artifact_digest":null,"component_refs":[]}})",
  }) {
    auto context = context_from_json(decode_bounded_json(text).value());
    ASSERT_TRUE(context.has_value()) << text;
    EXPECT_EQ(json::to_compact(context_to_json(*context)), text);
  }
  for (const std::string_view text : {
      // what a completed install keeps
      R"({"written_fields":{"extensions/agent.jsonc":["model"],"themes/editor.toml":["agent"]}})",
      // a completion that kept an empty ledger
      R"({"written_fields":{}})",
      // an install that made its host where none stood
      R"({"written_fields":{"settings.json":["model"]},"created_hosts":{"settings.json":)"
      R"("sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"}})",
  }) {
    auto record = completed_record_from_json(decode_bounded_json(text).value());
    ASSERT_TRUE(record.has_value() && record->written_fields.has_value()) << text;
    EXPECT_EQ(json::to_compact(completed_context_to_json(*record->written_fields, {}, record->created_hosts)), text);
  }
}

}  // namespace
}  // namespace tolo::forward
