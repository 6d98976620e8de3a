#include "ai_assistant/client/wire/sse.h"

#include <utility>

namespace tova::ai_assistant::client::wire {

Status<ProviderError> SseReader::feed(std::string_view bytes, const OnEvent& on_event) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[at] == '\n') {
        ++at;
        continue;
      }
    }
    const std::size_t end = bytes.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(at));
      return check_size();
    }
    line_.append(bytes.substr(at, end - at));
    TOVA_CHECK(check_size());
    after_cr_ = bytes[end] == '\r';
    at = end + 1;
    TOVA_CHECK(take_line(on_event));
  }
  return no_error();
}

Status<ProviderError> SseReader::finish(const OnEvent& on_event) {
  if (!line_.empty()) TOVA_CHECK(take_line(on_event));
  return dispatch(on_event);
}

Status<ProviderError> SseReader::check_size() const {
  if (line_.size() + pending_.data.size() + pending_.event.size() <= max_event_bytes_) return no_error();
  ProviderError error;
  error.kind = ProviderError::Kind::Protocol;
  error.message = "The provider sent a stream event larger than " + std::to_string(max_event_bytes_) + " bytes";
  return err(std::move(error));
}

Status<ProviderError> SseReader::take_line(const OnEvent& on_event) {
  std::string line = std::move(line_);
  line_.clear();
  std::string_view view = line;
  if (first_line_) {
    first_line_ = false;
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  }
  if (view.empty()) return dispatch(on_event);
  if (view.front() == ':') return no_error();
  std::string_view field = view;
  std::string_view value;
  if (const std::size_t colon = view.find(':'); colon != std::string_view::npos) {
    field = view.substr(0, colon);
    value = view.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    pending_.data.append(value);
    pending_.data.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    pending_.event.assign(value);
  }
  return check_size();
}

Status<ProviderError> SseReader::dispatch(const OnEvent& on_event) {
  SseEvent event = std::move(pending_);
  pending_ = SseEvent{};
  const bool has_data = has_data_;
  has_data_ = false;
  if (!has_data) return no_error();
  if (!event.data.empty() && event.data.back() == '\n') event.data.pop_back();
  return on_event(event);
}

}  // namespace tova::ai_assistant::client::wire
