#include "home/native/native_capture.hpp"

#include "platform/json/record_table.hpp"

namespace tolo {

namespace {

// The member is only ever written as an object; no other form is read.
using NC = NativeCapture;
constexpr json::RecordMember<NC> kCaptureMembers[] = {
    json::member_with<&NC::base_root, &display_base_root, &visit_base_root>("base_root"),
    json::member<&NC::roots>("roots", json::required),
    json::member<&NC::excluded>("excluded", json::required),
    json::member<&NC::current_digest>("current_digest", json::required),
    json::member<&NC::restore_digest>("restore_digest"),
};
constexpr json::RecordTable kCapture{kCaptureMembers,
                                     json::Lenient{.name = "NativeCapture", .forms = json::Forms::object}};

}  // namespace

json::Value serialize_native_capture(const NativeCapture& capture) { return json::encode_record(kCapture, capture); }

json::Decoded<NativeCapture> deserialize_native_capture(const json::Value& value) {
  return json::decode_record(kCapture, value);
}

ProtocolError invalid_native_capture_error(const json::DecodeError&) {
  return ProtocolError::coded(ReasonCode::stale, "invalid native capture binding");
}

}  // namespace tolo
