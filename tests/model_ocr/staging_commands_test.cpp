// `stage_ocr_image` called as the front end calls it, through an in-process dispatcher, together
// with the request-id commands that end a request: bodies, the request-id header, the limits with
// their real values, and cancel and finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "local_ocr/cancellation.h"
#include "local_ocr/commands.h"
#include "local_ocr/image_registry.h"
#include "model_ocr/commands.h"
#include "support/dispatch.h"

namespace tova::model_ocr {
namespace {

// Runs the commands against real registries. The fixture and the state registry share ownership of
// images_ and cancellations_, so a test can call a command through the dispatcher and then look
// directly at what it changed. Both command sets are registered, which lets one test stage an
// image and then cancel or finish its request.
class StageOcrImageCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    states_.manage<OcrImageRegistry>(images_);
    states_.manage<OcrCancellationRegistry>(cancellations_);
    register_model_ocr_commands(commands_);
    register_local_ocr_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  // The runtime is shut down here, while the dispatcher, the command table and the registries
  // still exist, because the members are destroyed after TearDown has returned.
  void TearDown() override { runtime_->shutdown(); }

  CommandResult stage(CallBody body, Headers headers) {
    return tova::testing::call_and_wait(*dispatcher_, "stage_ocr_image", std::move(body), std::move(headers));
  }
  CommandResult stage_for(const std::string& request_id, Bytes body) {
    return stage(std::move(body), {{"x-ocr-request-id", request_id}});
  }
  // The staged image id; a refusal fails the test.
  std::string staged_id(const std::string& request_id, Bytes body) {
    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and an
    // empty string is returned. That cannot be mistaken for an id, which has at least a colon and
    // a number.
    auto r = stage_for(request_id, std::move(body));
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text());
    return r.ok() && r->is_string() ? r->as_string() : std::string();
  }
  // The counterpart of staged_id: an unexpected success is recorded with its JSON value, and the
  // empty string returned then matches none of the expected messages.
  std::string refusal(CallBody body, Headers headers) {
    auto r = stage(std::move(body), std::move(headers));
    EXPECT_FALSE(r.ok()) << (r ? json::to_compact(*r) : "");
    return r.ok() ? std::string() : r.error().text();
  }
  // These commands get the request id in the JSON body, under requestId, whereas staging gets it
  // in a header.
  void end_request(const std::string& command, const std::string& request_id) {
    auto r = tova::testing::call_and_wait(*dispatcher_, command,
                                          json::Value(json::Object{{"requestId", json::Value(request_id)}}));
    EXPECT_TRUE(r.ok()) << command;
  }

  // "id=request:size" for every staged image, sorted.
  std::vector<std::string> entries() {
    // The lock is held for the whole walk, so the list shows one consistent state of the registry.
    std::lock_guard lock(images_->mutex);
    std::vector<std::string> out;
    for (const auto& [id, image] : images_->images) {
      out.push_back(id + "=" + image.request_id + ":" + std::to_string(image.bytes.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Tells whether the request has an entry, not whether it is cancelled: a cancelled request stays
  // registered until it is finished.
  bool registered(const std::string& request_id) {
    std::lock_guard lock(cancellations_->mutex);
    return cancellations_->requests.count(request_id) != 0;
  }

  // Members are destroyed in reverse order of declaration. The dispatcher is built from the
  // command table, the states and the runtime, so it is declared last and goes first.
  std::shared_ptr<OcrImageRegistry> images_ = std::make_shared<OcrImageRegistry>();
  std::shared_ptr<OcrCancellationRegistry> cancellations_ = std::make_shared<OcrCancellationRegistry>();
  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(StageOcrImageCommandTest, RawAndByteArrayBodiesAreStagedAsTheirBytes) {
  auto from_array = stage(json::parse("[137, 80, 78, 71]").value(), {{"x-ocr-request-id", "r1"}});
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  // Comparing the compact JSON, quotes included, shows that the command answers with a plain JSON
  // string and not an object around the id.
  EXPECT_EQ(json::to_compact(*from_array), "\"r1:1\"");
  EXPECT_EQ(images_->images.at("r1:1").bytes, (Bytes{137, 80, 78, 71}));

  // Header names match in any case; a tab is a valid character of the value.
  auto raw = stage(Bytes{0, 255, 7}, {{"X-OCR-Request-Id", "r\t2"}});
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ(raw->as_string(), "r\t2:2");
  EXPECT_EQ(images_->images.at("r\t2:2").bytes, (Bytes{0, 255, 7}));
  EXPECT_EQ(images_->images.at("r\t2:2").request_id, "r\t2");

  // An empty request id is accepted.
  EXPECT_EQ(staged_id("", Bytes{1}), ":3");
  EXPECT_TRUE(registered(""));
}

TEST_F(StageOcrImageCommandTest, BadHeadersAndBodiesChangeNothing) {
  struct Case {
    const char* name;
    CallBody body;
    Headers headers;
    std::string error;
  };
  // The body rows use this valid header, so their refusal can come from the body alone. In the row
  // "header before body" both are wrong, and the expected message is the one about the header.
  const Headers good = {{"x-ocr-request-id", "r1"}};
  const std::string missing = "missing x-ocr-request-id header";
  const std::string invalid = "invalid x-ocr-request-id header: failed to convert header to a str";
  const std::string not_raw = "expected a raw binary IPC body";
  const std::vector<Case> cases = {
      {"no header", Bytes{1}, {}, missing},
      {"another header", Bytes{1}, {{"x-capture-id", "c"}}, missing},
      {"control byte", Bytes{1}, {{"x-ocr-request-id", "r\x01"}}, invalid},
      {"delete", Bytes{1}, {{"x-ocr-request-id", "r\x7f"}}, invalid},
      {"UTF-8", Bytes{1}, {{"x-ocr-request-id", "r\xc3\xa9"}}, invalid},
      {"header before body", json::parse("{}").value(), {}, missing},
      {"object body", json::parse("{\"image\": [1]}").value(), good, not_raw},
      {"256", json::parse("[1, 256]").value(), good, not_raw},
      {"negative", json::parse("[-1]").value(), good, not_raw},
      {"fraction", json::parse("[1.5]").value(), good, not_raw},
      {"text", json::parse("\"AAAA\"").value(), good, not_raw},
      {"nested", json::parse("[[1]]").value(), good, not_raw},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.body, c.headers), c.error) << c.name;
  }
  // These refusals come before the request is registered and before a number is taken, so the
  // counter still has its starting value. A wrong image size is found later, when the request is
  // already registered.
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(cancellations_->requests.empty());
  EXPECT_EQ(images_->next_number.load(), 1u);
}

TEST_F(StageOcrImageCommandTest, LimitsOfOneImage) {
  EXPECT_EQ(refusal(json::parse("[]").value(), {{"x-ocr-request-id", "r1"}}), "OCR image is empty");
  EXPECT_EQ(refusal(Bytes{}, {{"x-ocr-request-id", "r1"}}), "OCR image is empty");
  // The limit is 96 * 1024 * 1024 = 100663296 bytes and is inclusive: one byte more is refused
  // here, and exactly that size is accepted below.
  EXPECT_EQ(refusal(Bytes(100'663'297, 1), {{"x-ocr-request-id", "r1"}}), "OCR image is too large");
  // The request is registered, nothing is staged and no number was taken.
  EXPECT_TRUE(registered("r1"));
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(staged_id("r1", Bytes(100'663'296, 1)), "r1:1");
}

TEST_F(StageOcrImageCommandTest, LimitsOfTheRegistry) {
  // Odd numbers go to request a and even ones to b, 32 images each. The 64 entries are counted
  // over all requests together, so request c is refused although it has staged nothing itself.
  for (int i = 1; i <= 64; ++i) EXPECT_EQ(staged_id(i % 2 ? "a" : "b", Bytes{1}), (i % 2 ? "a:" : "b:") + std::to_string(i));
  const auto full = entries();
  EXPECT_EQ(refusal(Bytes{1}, {{"x-ocr-request-id", "c"}}), "too many staged OCR images");
  EXPECT_EQ(entries(), full);
  // Finishing a request frees its entries; the refused image used up number 65.
  end_request("finish_ocr_request", "a");
  // Finishing a removes its 32 images, and the 32 of b remain.
  EXPECT_EQ(entries().size(), 32u);
  EXPECT_EQ(staged_id("c", Bytes{1}), "c:66");
}

TEST_F(StageOcrImageCommandTest, TheMemoryTotalIsInclusive) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // The ids are not compared here, since staged_id already fails the test on a refusal. The three
  // sizes add up to 96 + 96 + 64 MiB less one byte, which leaves room for exactly one byte more.
  staged_id("r", Bytes(96 * kMiB, 1));
  staged_id("r", Bytes(96 * kMiB, 2));
  staged_id("r", Bytes(64 * kMiB - 1, 3));
  EXPECT_EQ(staged_id("r", Bytes{4}), "r:4");  // exactly 256 MiB now
  // The entry limit and the memory limit share this message. With four entries staged, far below
  // 64, it must be the total that refuses.
  EXPECT_EQ(refusal(Bytes{5}, {{"x-ocr-request-id", "r"}}), "too many staged OCR images");
  EXPECT_EQ(entries().size(), 4u);
  end_request("finish_ocr_request", "r");
  EXPECT_TRUE(entries().empty());
}

TEST_F(StageOcrImageCommandTest, CancelRefusesStagingUntilFinish) {
  EXPECT_EQ(staged_id("r1", Bytes{1}), "r1:1");
  EXPECT_EQ(staged_id("r2", Bytes{2, 2}), "r2:2");
  // The cancel discards the images r1 has staged so far and leaves those of r2 alone.
  end_request("cancel_ocr", "r1");
  EXPECT_EQ(entries(), (std::vector<std::string>{"r2:2=r2:2"}));

  EXPECT_EQ(refusal(Bytes{1}, {{"x-ocr-request-id", "r1"}}), "cancelled");
  EXPECT_EQ(entries(), (std::vector<std::string>{"r2:2=r2:2"}));
  // A cancelled request refuses before the body's size is looked at.
  EXPECT_EQ(refusal(Bytes{}, {{"x-ocr-request-id", "r1"}}), "cancelled");
  // The two accepted images took numbers 1 and 2. The refused calls took none, because the
  // cancelled flag is checked before the insert.
  EXPECT_EQ(images_->next_number.load(), 3u);

  // Finishing removes the registration together with its cancelled flag, so the same id can be
  // used again. The numbering goes on and does not restart for it.
  end_request("finish_ocr_request", "r1");
  EXPECT_FALSE(registered("r1"));
  EXPECT_EQ(staged_id("r1", Bytes{1}), "r1:3");
}

// A cancel may arrive before the first image. It creates the registration itself, so the flag is
// already there when the staging looks the request up.
TEST_F(StageOcrImageCommandTest, CancelBeforeAnyStagingRegistersTheRequest) {
  end_request("cancel_ocr", "early");
  EXPECT_EQ(refusal(Bytes{1}, {{"x-ocr-request-id", "early"}}), "cancelled");
  EXPECT_TRUE(entries().empty());
}

TEST_F(StageOcrImageCommandTest, FinishDropsOnlyItsRequestsImages) {
  staged_id("r1", Bytes{1});
  staged_id("r1", Bytes{1, 1});
  staged_id("r2", Bytes{2});
  end_request("finish_ocr_request", "r1");
  // The remaining image keeps its number 3, and r2 stays registered.
  EXPECT_EQ(entries(), (std::vector<std::string>{"r2:3=r2:1"}));
  EXPECT_FALSE(registered("r1"));
  EXPECT_TRUE(registered("r2"));
}

}  // namespace
}  // namespace tova::model_ocr
