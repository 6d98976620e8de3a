// Server-sent events as the providers stream them: lines ended by "\n", "\r\n" or "\r", cut
// anywhere between two reads; "data:" lines of one event joined with "\n"; comment lines (":")
// and unknown fields passed over; a blank line ends an event.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "ai_assistant/client/provider_client.h"
#include "core/result.h"

namespace tova::ai_assistant::client::wire {

// Success of a step that fails with a provider error.
inline Status<ProviderError> no_error() { return Unit{}; }

struct SseEvent {
  std::string event;  // the "event:" field, empty when none came
  std::string data;
};

// An event (its unfinished line included) may not grow past this: a server that never ends a line
// must not exhaust memory.
inline constexpr std::size_t kMaxSseEventBytes = std::size_t{16} * 1024 * 1024;

class SseReader {
 public:
  using OnEvent = std::function<Status<ProviderError>(const SseEvent&)>;

  explicit SseReader(std::size_t max_event_bytes = kMaxSseEventBytes) : max_event_bytes_(max_event_bytes) {}

  // Hands each event completed by `bytes` to `on_event`; the first error it returns stops reading.
  Status<ProviderError> feed(std::string_view bytes, const OnEvent& on_event);
  // The end of the body: a last line without its line end, and a last event without the blank
  // line that should close it, still count.
  Status<ProviderError> finish(const OnEvent& on_event);

 private:
  Status<ProviderError> take_line(const OnEvent& on_event);
  Status<ProviderError> dispatch(const OnEvent& on_event);
  Status<ProviderError> check_size() const;

  std::size_t max_event_bytes_;
  std::string line_;
  bool after_cr_ = false;  // a "\n" right after a "\r" ends no second line
  bool first_line_ = true;
  bool has_data_ = false;
  SseEvent pending_;
};

}  // namespace tova::ai_assistant::client::wire
