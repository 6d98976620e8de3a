/*
 * Checks the text rules for pairing errors with tables of examples: which strings have the shape
 * of a failure code, how a code is taken from a longer error text, and which errors are put behind
 * a caller's code. The last test feeds a prefixed text back into sync_error_code, which ties the
 * rules together: the code before the first colon is the one that counts.
 */
#include "lan_sync/pairing/pairing_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace tova::lan_sync {
namespace {

TEST(PairingCodes, FailureCodeShape) {
  // Five characters and 75 letters make 80, the longest code accepted; one more letter makes 81
  // and is refused.
  const std::string longest = "SYNC_" + std::string(75, 'A');
  struct Case {
    std::string text;
    bool code;
  } cases[] = {
      {"SYNC_", true},         {"SYNC_TIMEOUT", true},   {longest, true},
      {longest + "A", false},  {"SYNC", false},          {"sync_timeout", false},
      {"SYNC_TIME0UT", false}, {"SYNC_TIMEOUT ", false}, {"XSYNC_TIMEOUT", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sync_failure_code(c.text), c.code) << c.text;
    // A text without the shape is replaced as a whole, not repaired: the digit in SYNC_TIME0UT
    // turns it into SYNC_PAIR_FAILED.
    EXPECT_EQ(pairing_failure_code(c.text), c.code ? c.text : "SYNC_PAIR_FAILED") << c.text;
  }
}

// What stands before the colon must itself have the shape of a code once trimmed. SYNC_BAD CODE
// keeps its inner space and so becomes SYNC_UNKNOWN_ERROR, as does a code that appears only after
// the colon.
TEST(PairingCodes, ErrorCodeIsTheTrimmedTextBeforeTheFirstColon) {
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {
      {"  SYNC_TIMEOUT : the peer went quiet", "SYNC_TIMEOUT"},
      {"SYNC_INVITE_JOIN_FAILED: SYNC_TIMEOUT", "SYNC_INVITE_JOIN_FAILED"},
      {"SYNC_AUTH_FAILED", "SYNC_AUTH_FAILED"},
      {"\tSYNC_STOPPED\n", "SYNC_STOPPED"},
      {"connection refused by peer", "SYNC_UNKNOWN_ERROR"},
      {"the peer said: SYNC_TIMEOUT", "SYNC_UNKNOWN_ERROR"},
      {"SYNC_BAD CODE: x", "SYNC_UNKNOWN_ERROR"},
      {": SYNC_TIMEOUT", "SYNC_UNKNOWN_ERROR"},
      {"", "SYNC_UNKNOWN_ERROR"},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_error_code(c.text), c.code) << c.text;
}

TEST(PairingCodes, OnlyTransportFailuresTakeTheCallersCode) {
  struct Case {
    const char* error;
    const char* expected;
  } cases[] = {
      {"SYNC_TIMEOUT", "SYNC_INVITE_JOIN_FAILED: SYNC_TIMEOUT"},
      {"SYNC_CONNECTION_CLOSED", "SYNC_INVITE_JOIN_FAILED: SYNC_CONNECTION_CLOSED"},
      {"SYNC_IO_FAILED: Broken pipe", "SYNC_INVITE_JOIN_FAILED: SYNC_IO_FAILED: Broken pipe"},
      {"SYNC_PEER_UNREACHABLE: No route to host", "SYNC_INVITE_JOIN_FAILED: SYNC_PEER_UNREACHABLE: No route to host"},
      {"SYNC_NETWORK_ERROR", "SYNC_INVITE_JOIN_FAILED: SYNC_NETWORK_ERROR"},
      {"SYNC_CONNECT_FAILED", "SYNC_INVITE_JOIN_FAILED: SYNC_CONNECT_FAILED"},
      {"SYNC_TRUNCATED_FRAME", "SYNC_INVITE_JOIN_FAILED: SYNC_TRUNCATED_FRAME"},
      {"SYNC_PAIR_EXPIRED", "SYNC_PAIR_EXPIRED"},
      {"SYNC_AUTH_FAILED", "SYNC_AUTH_FAILED"},
      {"something else", "something else"},
  };
  // A transport error is kept whole behind the new code, details included, so the cause stays
  // readable.
  for (const auto& c : cases) {
    const std::string prefixed = prefix_transport_failure(c.error, "SYNC_INVITE_JOIN_FAILED");
    EXPECT_EQ(prefixed, c.expected) << c.error;
  }
  // The prefixed text gives the caller's code back.
  EXPECT_EQ(sync_error_code(prefix_transport_failure("SYNC_TIMEOUT", "SYNC_INVITE_JOIN_FAILED")),
            "SYNC_INVITE_JOIN_FAILED");
  // The caller's code plays no part when the error is not a transport failure.
  EXPECT_EQ(prefix_transport_failure("SYNC_PAIR_EXPIRED", "ANYTHING"), "SYNC_PAIR_EXPIRED");
}

}  // namespace
}  // namespace tova::lan_sync
