// LAN frames on loopback: what sealing and opening cost over the same bytes on a raw connection.
//
// BM_LanFramesVsRaw: one loopback connection carrying frames with a 512 KiB attachment and a short
//   JSON, written by write_sync_frame (header first, the body sealed slice by slice as it is
//   written) and read by read_sync_frame (the body opened slice by slice as it arrives), in
//   batches interleaved with batches of the same byte counts on a raw loopback connection (64 KiB
//   send and recv calls on both). Counters: framed_MiBps, raw_MiBps, ratio (framed / raw, target
//   >= 0.45), cores.
// BM_ChaCha20Poly1305Seal512K: the cipher alone over 512 KiB in place (bytes_per_second).
// BM_LanFileWriteVsRaw: 512 KiB `file_write` requests, a connection each (send_sync_request to
//   serve_sync_connection on a thread per accepted connection), interleaved with raw exchanges of
//   the same sizes (connect, send the request's bytes, receive the answer's bytes, close).
//   Counters: framed_median_us, raw_median_us, framed_MiBps, raw_MiBps, ratio (of the rates),
//   cores.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/crypto.h"
#include "lan_bench_support.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/hub/request_client.h"
#include "lan_sync/transport/frame_io.h"
#include "lan_sync/hub/request_host.h"
#include "support/lan_loopback_listener.h"

namespace {

using namespace tova;
using namespace tova::lan_sync;
using tova::bench::die;
using tova::bench::must;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAttachment = 524'288;
constexpr int kFramesPerBatch = 16;

double mib_per_s(std::size_t bytes, Clock::duration took) {
  return double(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(took).count();
}

void BM_LanFramesVsRaw(benchmark::State& state) {
  const SyncConnectionKeys keys = lan_bench_keys();
  auto framed = lan_bench_connection_pair();
  auto raw = lan_sync::testing::loopback_pair();
  const std::string json = R"({"kind":"file_write","peer_id":"bench","offset":0})";
  std::vector<std::uint8_t> attachment(kAttachment, 0x6B);
  const RequestId id{};
  // Header, flag and length, JSON, attachment, tag: what one frame puts on the wire.
  const std::size_t frame_bytes = kFrameHeaderSize + kFrameBodyPrefixSize + json.size() + kAttachment + kFrameBodyTagSize;
  std::vector<std::uint8_t> raw_frame(frame_bytes, 0x6B);
  Clock::duration framed_time{}, raw_time{};
  std::size_t moved = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reader = std::async(std::launch::async, [&] {
      for (int i = 0; i < kFramesPerBatch; ++i) {
        Result<ReceivedFrame> frame = read_sync_frame(framed.second, keys, FrameDirection::Request, std::nullopt);
        if (!frame || frame->body.attachment().size() != kAttachment) die("framed read failed");
      }
    });
    for (int i = 0; i < kFramesPerBatch; ++i)
      must(write_sync_frame(framed.first, keys, FrameDirection::Request, id, json, attachment), "framed write");
    reader.get();
    framed_time += Clock::now() - t0;

    t0 = Clock::now();
    auto raw_reader = std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> in(frame_bytes);
      for (int i = 0; i < kFramesPerBatch; ++i) lan_bench_recv_exact(raw.second, in);
    });
    for (int i = 0; i < kFramesPerBatch; ++i) lan_bench_send_all(raw.first, raw_frame);
    raw_reader.get();
    raw_time += Clock::now() - t0;
    moved += frame_bytes * kFramesPerBatch;
  }
  ::close(raw.first);
  ::close(raw.second);
  const double framed_rate = mib_per_s(moved, framed_time);
  const double raw_rate = mib_per_s(moved, raw_time);
  state.counters["framed_MiBps"] = framed_rate;
  state.counters["raw_MiBps"] = raw_rate;
  state.counters["ratio"] = framed_rate / raw_rate;
  state.counters["cores"] = lan_bench_cores();
}
BENCHMARK(BM_LanFramesVsRaw)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ChaCha20Poly1305Seal512K(benchmark::State& state) {
  AeadKey key{};
  key.fill(3);
  AeadNonce nonce{};
  std::array<std::uint8_t, 110> aad{};
  std::vector<std::uint8_t> data(kAttachment, 0x21);
  for (auto _ : state) {
    must(chacha20_poly1305_seal(key, nonce, aad, data), "seal");
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kAttachment));
  state.counters["cores"] = lan_bench_cores();
}
BENCHMARK(BM_ChaCha20Poly1305Seal512K);

void BM_LanFileWriteVsRaw(benchmark::State& state) {
  LanBenchHost host([](Request request) {
    Response response = lan_bench_answer();
    if (const auto* write = std::get_if<Request::FileWrite>(&request.message)) {
      response.file_reply = FileReply{};
      response.file_reply->offset = write->offset + write->data.size();
    }
    return response;
  });
  const Request request{Request::FileWrite{"bench-peer", std::string(64, 'a'), 0, std::nullopt,
                                           std::vector<std::uint8_t>(kAttachment, 0x44)}};
  const SyncPeerAddress peer = lan_bench_peer(host.port());
  // The same sizes raw: the request frame one way, the answer frame the other.
  const std::size_t request_bytes = lan_bench_request_frame_size(request);
  Response answer = lan_bench_answer();
  answer.file_reply = FileReply{};
  answer.file_reply->offset = kAttachment;
  const std::size_t answer_bytes = lan_bench_response_frame_size(answer);
  LanBenchRawServer raw_server(request_bytes, answer_bytes);

  std::vector<double> framed_us, raw_us;
  std::vector<std::uint8_t> raw_request(request_bytes, 0x44);
  std::vector<std::uint8_t> raw_answer(answer_bytes);
  for (auto _ : state) {
    auto t0 = Clock::now();
    must(send_sync_request(peer, lan_bench_group_key(), request), "file_write");
    framed_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    t0 = Clock::now();
    raw_server.exchange(raw_request, raw_answer);
    raw_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double framed_median = lan_bench_percentile(framed_us, 0.5);
  const double raw_median = lan_bench_percentile(raw_us, 0.5);
  state.counters["framed_median_us"] = framed_median;
  state.counters["raw_median_us"] = raw_median;
  state.counters["framed_MiBps"] = double(request_bytes) / (1024.0 * 1024.0) / (framed_median / 1e6);
  state.counters["raw_MiBps"] = double(request_bytes) / (1024.0 * 1024.0) / (raw_median / 1e6);
  state.counters["ratio"] = raw_median / framed_median;
  state.counters["cores"] = lan_bench_cores();
}
BENCHMARK(BM_LanFileWriteVsRaw)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
