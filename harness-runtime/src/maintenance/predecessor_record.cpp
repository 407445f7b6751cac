#include "harness-runtime/src/maintenance/predecessor_record.hpp"

#include "platform/json/record_table.hpp"

namespace tolo {

namespace {

using P = Predecessor;
constexpr json::RecordMember<P> kMembers[] = {
    json::member<&P::schema_version>("schema_version", json::required),
    json::member<&P::product_name>("product_name", json::required),
    json::member<&P::build_version>("build_version", json::required),
    json::member<&P::setup_id>("setup_id", json::required),
    json::member<&P::canonical_target>("canonical_target", json::required),
    json::member<&P::managed_files>("managed_files", json::required),
};
constexpr json::RecordTable kPredecessor{kMembers, json::Lenient{"Predecessor"}};

}  // namespace

std::expected<Predecessor, json::ReadError> parse_predecessor(std::string_view text) {
  // Repeated members are kept for the decoder: a repeated field is a fault,
  // a repeated path in managed_files keeps its last digest.
  const json::ReadOptions options{.max_bytes = text.size(), .max_depth = 128, .duplicates = json::Duplicates::KeepAll};
  return json::decode_text(text, options,
                           [](const json::Value& value) { return json::decode_record(kPredecessor, value); });
}

json::Value predecessor_to_json(const Predecessor& stamp) { return json::encode_record(kPredecessor, stamp); }

}  // namespace tolo
