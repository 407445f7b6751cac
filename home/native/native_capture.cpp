#include "home/native/native_capture.hpp"

namespace tolo {

namespace {

constexpr json::Field kCaptureFields[] = {
    {"base_root"}, {"roots", true}, {"excluded", true}, {"current_digest", true}, {"restore_digest"}};

}  // namespace

json::Value serialize_native_capture(const NativeCapture& c) {
  json::Object o;
  o.push("base_root", display_base_root(c.base_root));
  o.push("roots", json::text_array(c.roots));
  o.push("excluded", json::text_array(c.excluded));
  o.push("current_digest", c.current_digest);
  o.push("restore_digest", json::text_or_null(c.restore_digest));
  return o;
}

json::Decoded<NativeCapture> deserialize_native_capture(const json::Value& value) {
  // The member is only ever written as an object; no other form is read.
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct NativeCapture"));
  NativeCapture c;
  auto fault = json::decode_record(
      value, {"NativeCapture", kCaptureFields}, [&](std::size_t field, const json::Value& v) -> std::optional<json::DecodeError> {
        switch (field) {
          case 0: return json::store(c.base_root, visit_base_root(v));
          case 1: return json::store(c.roots, json::decode_text_array(v));
          case 2: return json::store(c.excluded, json::decode_text_array(v));
          case 3: return json::store(c.current_digest, json::decode_string(v));
          default: return json::store(c.restore_digest, json::decode_nullable(v, json::decode_string));
        }
      });
  if (fault) return std::unexpected(std::move(*fault));
  return c;
}

ProtocolError invalid_native_capture_error(const json::DecodeError&) {
  return ProtocolError::coded(ReasonCode::stale, "invalid native capture binding");
}

}  // namespace tolo
