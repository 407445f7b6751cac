#include <gtest/gtest.h>

#include "platform/unicode.hpp"
#include "platform/errors.hpp"

namespace tolo {
namespace {

TEST(ProviderErrors, ConversionToTheWire) {
  struct Case {
    ErrorCode code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {ErrorCode::unsupported_operation, "unsupported_operation"},
      {ErrorCode::unsupported_bundle_format, "unsupported_bundle_format"},
      {ErrorCode::recovery_required, "recovery_required"},
      {ErrorCode::stale, "stale"},
      {ErrorCode::invalid_target, "provider_unavailable"},
      {ErrorCode::lock_unavailable, "provider_unavailable"},
      {ErrorCode::state_unavailable, "provider_unavailable"},
      {ErrorCode::integrity_mismatch, "digest_mismatch"},
  };
  for (const auto& c : cases) {
    ProviderError e{c.code, "another process holds /t/.tolo-setup-system/target.lock", "EAGAIN"};
    ProtocolError p = to_protocol_error(e);
    EXPECT_EQ(display_reason_code(*p.reason), c.reason);
    EXPECT_EQ(p.message, e.message) << "the code's name is not put in front of the detail";
  }
  ProviderError e{ErrorCode::state_unavailable, "cannot create /t/.tolo-setup-system", "No space left on device"};
  EXPECT_EQ(e.display(), "state_unavailable: cannot create /t/.tolo-setup-system") << "the source is never shown";
  EXPECT_EQ(ProtocolError::declaration("").display(), "provider declaration is invalid: ");
  EXPECT_EQ(ProtocolError::coded(ReasonCode::stale, "x").display(), "stale: x");
}

TEST(QuotedForm, EscapesWhatCannotBeSeen) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's", "\"it's\""},
      {"a\tb\r\n\\", "\"a\\tb\\r\\n\\\\\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},           // printable non-ASCII stays
      {"e\xcc\x81", "\"e\\u{301}\""},                // a combining mark is escaped
      {"\xe2\x80\x8b", "\"\\u{200b}\""},             // zero-width space (format character)
      {"\xc2\xa0", "\"\\u{a0}\""},                   // no-break space
      {"\xff", "\"\xef\xbf\xbd\""},                  // not UTF-8: the replacement character
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(tolo::quoted(text), expected);
}

}  // namespace
}  // namespace tolo
