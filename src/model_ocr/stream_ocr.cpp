#include "model_ocr/stream_ocr.h"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "capture_diagnostics/sessions.h"
#include "commands/command_registry.h"
#include "core/text_util.h"
#include "core/http_client.h"
#include "local_ocr/cancellation.h"
#include "model_ocr/generate_body.h"
#include "model_ocr/model_state.h"
#include "model_ocr/staged_images.h"
#include "model_ocr/texts.h"

namespace tova::model_ocr {

namespace {

// The longest single wait when libcurl has no timer of its own running (a silent server).
constexpr int kModelStreamPollMs = 60 * 1000;

// The generate request on one easy handle (connections from the client's shared pool), driven by a
// multi handle of its own on this thread. Its waits sit in curl_multi_poll, which a cancel of the
// request wakes, so a silent server cannot hold a cancelled recognition.
class ModelStreamTransfer final : public StreamBody {
 public:
  enum class HeadOutcome { Arrived, Cancelled, Failed };

  ModelStreamTransfer(const HttpClient& client, std::shared_ptr<OcrCancellation> handle, std::string url,
                      std::string body)
      : handle_(std::move(handle)) {
    request_.method = HttpMethod::Post;
    request_.url = std::move(url);
    request_.json_body = std::move(body);
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    bool ok = easy_ != nullptr && multi_ != nullptr && client.prepare(easy_, request_, headers_);
    auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    if (ok) {
      set(curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &ModelStreamTransfer::on_body));
      set(curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this));
      // The final head tells a failure to send apart from one to read the body; 1xx heads are skipped.
      set(curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpHeadWatch::header));
      set(curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &head_));
      set(curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_));
    }
    if (ok) ok = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    if (!ok) {
      setup_failed_ = true;
      return;
    }
    added_ = true;
    CURLM* multi = multi_;
    cancel_wait_ = wait_for_cancel(handle_, [multi] { curl_multi_wakeup(multi); });
  }

  ~ModelStreamTransfer() override {
    // The wake callback names the multi handle: gone before the handle is.
    cancel_wait_.reset();
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  ModelStreamTransfer(const ModelStreamTransfer&) = delete;
  ModelStreamTransfer& operator=(const ModelStreamTransfer&) = delete;

  // Sends the request and waits for the final answer's status line and headers.
  HeadOutcome send(std::string& failure) {
    if (setup_failed_) {
      failure = describe_http_failure(failure_of(CURLE_FAILED_INIT, "the request could not be set up"));
      return HeadOutcome::Failed;
    }
    if (!pump_until([this] { return head_.final_head; })) return HeadOutcome::Cancelled;
    if (!head_.final_head && done_ && result_ != CURLE_OK) {
      failure = describe_http_failure(failure_of(result_, error_buffer_));
      return HeadOutcome::Failed;
    }
    return HeadOutcome::Arrived;
  }

  long status() const {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // The rest of an error answer as text: empty when it cannot be read whole (a failed read, or
  // more than the client reads whole); nullopt when the request is cancelled first.
  std::optional<std::string> read_whole_body() {
    body_limit_ = kHttpBodyReadLimit;
    if (!pump_until([] { return false; })) return std::nullopt;
    if (result_ != CURLE_OK || body_too_large_) return std::string();
    return lossy_utf8(pending_);
  }

  StreamBodyPiece next_piece() override {
    if (!pump_until([this] { return !pending_.empty(); })) return {StreamBodyPiece::Kind::Cancelled, {}};
    if (!pending_.empty()) {
      StreamBodyPiece piece{StreamBodyPiece::Kind::Bytes, {}};
      piece.data.swap(pending_);
      return piece;
    }
    if (result_ != CURLE_OK) {
      HttpFailure failure = failure_of(result_, error_buffer_);
      failure.answer_started = true;
      return {StreamBodyPiece::Kind::Failed, describe_http_failure(failure)};
    }
    return {StreamBodyPiece::Kind::End, {}};
  }

  // After the reader finished early: takes, without waiting, what already arrived (often just the
  // end of the answer), so a finished answer leaves its connection in the pool instead of closed.
  void settle() {
    if (done_ || setup_failed_) return;
    discard_ = true;
    int running = 0;
    curl_multi_perform(multi_, &running);
  }

 private:
  HttpFailure failure_of(CURLcode code, const char* detail) const {
    HttpFailure failure;
    failure.curl_code = code;
    failure.url = request_.url;
    failure.detail = detail;
    return failure;
  }

  // Drives the transfer until `ready` holds or the transfer ends (true), or the request is
  // cancelled (false).
  template <typename Ready>
  bool pump_until(Ready ready) {
    for (;;) {
      if (!done_) {
        int running = 0;
        const CURLMcode code = curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
          if (message->msg == CURLMSG_DONE) {
            done_ = true;
            result_ = message->data.result;
          }
        }
        if (code != CURLM_OK && !done_) {
          done_ = true;
          result_ = CURLE_FAILED_INIT;
          std::snprintf(error_buffer_, sizeof error_buffer_, "%s", curl_multi_strerror(code));
        }
      }
      if (ready()) return true;
      if (handle_->cancelled()) return false;
      if (done_) return true;
      // libcurl shortens this wait to its own next timer; a cancel ends it through the wake-up.
      curl_multi_poll(multi_, nullptr, 0, kModelStreamPollMs, nullptr);
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<ModelStreamTransfer*>(user);
    const std::size_t n = size * count;
    if (self->discard_) return n;
    if (n > self->body_limit_ - std::min(self->body_limit_, self->pending_.size())) {
      self->body_too_large_ = true;
      return 0;
    }
    self->pending_.append(data, n);
    return n;
  }

  std::shared_ptr<OcrCancellation> handle_;
  HttpRequest request_;
  HttpHeaderList headers_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  bool setup_failed_ = false;
  std::unique_ptr<CancelWait> cancel_wait_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  HttpHeadWatch head_;
  // Body bytes not yet handed on. While streaming the reader takes them after every round, so
  // they stay within what one round reads; an error answer is gathered up to the read-whole limit.
  std::string pending_;
  std::size_t body_limit_ = static_cast<std::size_t>(-1);
  bool body_too_large_ = false;
  bool discard_ = false;
};

std::string stream_ocr_request_url(const std::string& base, RemoteBackend backend) {
  std::string url = base;
  url += backend_generate_path(backend);
  url += '?';
  url += kAutoloadParameter;
  url += '=';
  url += kAutoloadOff;
  return url;
}

}  // namespace

Result<std::string> stream_ocr(const StreamOcrServices& services, StreamOcrArgs args,
                               const ChannelSender& channel, std::size_t output_limit) {
  TOVA_TRY(const RemoteBackend backend, parse_remote_backend(args.engine));
  const diag::CaptureActivityGuard activity = diag::acquire_capture_activity(services.capture, args.capture_id);
  const std::shared_ptr<OcrCancellation> handle = register_ocr_request(*services.cancellations, args.request_id);
  if (handle->cancelled()) return err(std::string(kCancelled));

  std::vector<std::string> images = std::move(args.images);
  if (!args.image_ids.empty()) {
    std::optional<Result<std::vector<std::string>>> staged;
    try {
      staged.emplace(take_staged_images(*services.images, args.request_id, args.image_ids, backend));
    } catch (...) {
      return err(task_failure_text(kImageEncodingTaskFailedPrefix, std::current_exception()));
    }
    if (!*staged) return err(std::move(*staged).error());
    if (handle->cancelled()) return err(std::string(kCancelled));
    for (std::string& image : staged->value()) images.push_back(std::move(image));
  }
  if (images.empty()) return err(std::string(kNoImages));

  TOVA_TRY(const std::string base, resolve_backend_base(args.host, backend));
  std::string url = stream_ocr_request_url(base, backend);
  const HttpClient& client = *services.client;
  std::string body = build_generate_body(backend, args.model, args.prompt, images, args.num_ctx,
                                         args.ocr_profile ? std::optional<std::string_view>(*args.ocr_profile)
                                                          : std::nullopt);
  images.clear();
  images.shrink_to_fit();

  TOVA_TRY(const OcrModelState state, query_model_state(client, backend, base, args.model));
  if (state.state != kStateLoaded) return err(std::string(kModelNotLoaded));
  if (handle->cancelled()) return err(std::string(kCancelled));

  ModelStreamTransfer transfer(client, handle, std::move(url), std::move(body));
  std::string failure;
  switch (transfer.send(failure)) {
    case ModelStreamTransfer::HeadOutcome::Cancelled: return err(std::string(kCancelled));
    case ModelStreamTransfer::HeadOutcome::Failed:
      return err(std::string(kFailedToConnectStart) + std::string(backend_label(backend)) +
                 std::string(kDescriptionSeparator) + failure);
    case ModelStreamTransfer::HeadOutcome::Arrived: break;
  }
  if (handle->cancelled()) return err(std::string(kCancelled));
  if (const long status = transfer.status(); !http_status_is_success(status)) {
    std::optional<std::string> text = transfer.read_whole_body();
    if (!text) return err(std::string(kCancelled));
    return err(std::string(backend_label(backend)) + std::string(kStatusErrorStart) + http_status_text(status) +
               std::string(kStatusErrorEnd) + *text);
  }
  Result<std::string> answer = read_stream_answer(transfer, backend, *handle, channel, output_limit);
  transfer.settle();
  return answer;
}

}  // namespace tova::model_ocr
