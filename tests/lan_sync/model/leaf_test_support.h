// Reading one text through both readers of a leaf message type: from the text, and from the value
// the message parser gives. The two must agree; the text reader's failure is the message code.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {

template <typename T>
using LeafTextReader = Result<T> (*)(std::string_view);
template <typename T>
using LeafValueReader = Result<T> (*)(const json::Value&);

// The value read from `text`, or nullopt when it is refused; records a failure when the readers
// disagree or the text reader fails with another code.
template <typename T>
std::optional<T> leaf_read_both(std::string_view text, LeafTextReader<T> from_text, LeafValueReader<T> from_value) {
  auto by_text = from_text(text);
  std::optional<T> by_value;
  if (auto parsed = json::parse(text, json::ParseOptions{json::DuplicateKeys::LaterWins, 128})) {
    auto read = from_value(*parsed);
    if (read) by_value = std::move(*read);
  }
  if (!by_text) {
    EXPECT_EQ(by_text.error(), std::string(kSyncInvalidMessage)) << text;
    EXPECT_FALSE(by_value.has_value()) << "the value reader accepts what the text reader refuses: " << text;
    return std::nullopt;
  }
  EXPECT_TRUE(by_value.has_value()) << "the value reader refuses what the text reader accepts: " << text;
  if (by_value) EXPECT_TRUE(*by_value == *by_text) << text;
  return std::move(*by_text);
}

}  // namespace tova::lan_sync
