// A 1 GiB file between two `tovaline bridge` instances in the LAN rig's shared form (one network
// namespace whose loopback carries 10.77.0.1, tests/support/lan_netns.sh --shared), weighed in
// the same run against raw TCP of the same bytes between two processes over the same address,
// into SHA-256 alone and into a spool.
// Started outside a rig, the program runs itself inside a new one; a machine that cannot build
// the rig skips (exit 77). The homes of both instances and the raw receiver's spool lie in a
// scratch folder on disk, not in the rig's memory-backed folders: a run writes several GiB.
//
// BM_LanFileTransfer (one run, every leg in turn; H hosts, B joins):
//   integrity_MiB_s   the integrity bound: a child process sends the file over TCP in 512 KiB
//                     writes and this process hashes what arrives with the application's own
//                     SHA-256 and does nothing else; measured before and after the download leg
//                     (the two legs' bytes over their summed time).
//   raw_MiB_s         the same connection, but this process takes each chunk into an upload spool
//                     of its own (accept_file_chunk: written at its offset and hashed, the SHA-256
//                     checked when the last chunk lands): the bound plus a disk.
//   download_MiB_s    H sends the file to B with transfer_lan_path; B's file worker reads it with
//                     file_read into B's spool: the bytes between B's first status sample of its
//                     incoming entry while receiving and the first sample after the last byte,
//                     over the time between them.
//   ratio             the headline, download_MiB_s / integrity_MiB_s (target >= 0.8): the
//                     download against the least any receiver that checks its bytes must do here.
//   raw_ratio         download_MiB_s / raw_MiB_s, the download against the spool leg; on a disk
//                     shared with other work it moves with that work, not with the download.
//   staging_s         H's transfer_lan_path call: the copy and hash into H's spool, the hand-over.
//   end_to_end_s      from that call until H's progress says complete (staging, B's next
//                     exchange, download, store, file_received), with end_to_end_MiB_s; B's
//                     stored copy is then hashed against the source.
//   upload_MiB_s      B sends another file of the same size to H: file_begin/file_write, the
//                     uploaded bytes between B's first and last progress sample while sending,
//                     over the time between them; upload_leg_s from B's call until complete, and
//                     H's stored copy hashed against the source.
// TOVALINE_BENCH_FILE_MIB sets another size (default 1024).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "core/crypto.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "lan_bench_bridge.h"
#include "lan_sync/files/receive_registry.h"
#include "lan_sync/model/files.h"
#include "storage/assets.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::bench::LanBenchBridge;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 524'288;
constexpr const char* kRigAddress = "10.77.0.1";
// The room's switches, as the rig tests host it.
constexpr const char* kScope =
    R"({"selection":{"includeExisting":false,"markedOnly":false,"favorites":false,"pins":false,"groups":false,)"
    R"("allGroups":true,"groupKeys":[],"wholeGroups":false,"tagsEnabled":false,"notes":false,"allTags":true,)"
    R"("tagNames":[]},"images":true,"ocr":true,"favorites":true,"annotations":true,"paste":true,"pasteText":true,)"
    R"("pasteImages":true,"pasteFavorites":true,"files":false,"fileFavorites":true})";

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }
double mib_per_s(std::uint64_t bytes, double seconds) { return double(bytes) / 1048576.0 / seconds; }

std::uint64_t bench_file_bytes() {
  const char* mib = std::getenv("TOVALINE_BENCH_FILE_MIB");
  const std::uint64_t n = mib ? std::strtoull(mib, nullptr, 10) : 1024;
  if (n == 0) die("TOVALINE_BENCH_FILE_MIB must be a positive number");
  return n << 20;
}

fs::path scratch_root() {
  const char* s = std::getenv("TOVALINE_BENCH_SCRATCH");
  if (s == nullptr) die("no scratch folder handed into the rig");
  return s;
}

// A random file of `bytes` whose first bytes are `tag`, so two legs never send the same content
// (one content is kept once in a spool), and its description.
lan_sync::SyncFile make_bench_file(const fs::path& path, std::uint64_t bytes, std::string_view tag) {
  bench::write_random_file(path, bytes);
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::pwrite(fd.get(), tag.data(), tag.size(), 0) != static_cast<ssize_t>(tag.size())) die("cannot tag the file");
  }
  bench::warm(path);
  return {path.filename().string(), bytes, hex_lower(bench::must(sha256_file(path), "hash the source"))};
}

// The copy a receiver stored under its received-files folder, found by name.
fs::path stored_copy(const fs::path& home, const std::string& name) {
  const fs::path root = home / "home/.pelkaro/assets/files/lan-transfer";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().filename() == name) return it->path();
  die("no stored copy of " + name + " under " + root.string());
}

void expect_same_content(const fs::path& stored, const lan_sync::SyncFile& file) {
  if (hex_lower(bench::must(sha256_file(stored), "hash the stored copy")) != file.sha256)
    die("the stored copy " + stored.string() + " differs from its source");
}

// ---------------------------------------------------------------- raw TCP

void raw_send_all(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) _exit(2);
    sent += std::size_t(n);
  }
}

bool raw_recv_exact(int fd, std::uint8_t* data, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  return true;
}

// A child process that sends the file over one TCP connection on the rig's address in 512 KiB
// pieces read from the (warm) file, and this process's end of that connection.
struct RawSender {
  pid_t pid = -1;
  UniqueFd conn;
};

RawSender start_raw_sender(const fs::path& path, std::uint64_t size) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, kRigAddress, &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("cannot listen on the rig's address");

  RawSender sender;
  sender.pid = ::fork();
  if (sender.pid < 0) die("fork failed");
  if (sender.pid == 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || in < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    std::vector<std::uint8_t> buffer(kChunk);
    for (std::uint64_t offset = 0; offset < size;) {
      const ssize_t n = ::pread(in, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (n <= 0) _exit(3);
      raw_send_all(fd, buffer.data(), std::size_t(n));
      offset += std::uint64_t(n);
    }
    ::close(fd);
    _exit(0);
  }
  sender.conn = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (sender.conn.get() < 0) die("accept failed");
  return sender;
}

void expect_sender_done(const RawSender& sender) {
  int status = 0;
  ::waitpid(sender.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the raw sender failed");
}

// The integrity bound: the file over TCP into the SHA-256 the application hashes with, and
// nothing else (no disk, no framing, no encryption). The seconds from the accept to the digest,
// which must match the file's.
double integrity_leg(const fs::path& path, const lan_sync::SyncFile& file) {
  RawSender sender = start_raw_sender(path, file.size);
  const auto t0 = Clock::now();
  Sha256 digest;
  std::vector<std::uint8_t> chunk(kChunk);
  for (std::uint64_t got = 0; got < file.size;) {
    const ssize_t n = ::recv(sender.conn.get(), chunk.data(),
                             std::size_t(std::min<std::uint64_t>(kChunk, file.size - got)), 0);
    if (n <= 0) die("the raw sender stopped early");
    digest.update(chunk.data(), std::size_t(n));
    got += std::uint64_t(n);
  }
  const std::string hex = hex_lower(digest.finish());
  const double seconds = seconds_between(t0, Clock::now());
  expect_sender_done(sender);
  if (hex != file.sha256) die("the bytes hashed over raw TCP differ from the file");
  return seconds;
}

// The spool leg: the same connection, each 512 KiB piece taken into an upload spool of this
// process's own. The seconds from the accept to the spool's acceptance of the last chunk.
double raw_leg(const fs::path& path, const lan_sync::SyncFile& file) {
  RawSender sender = start_raw_sender(path, file.size);
  lan_sync::ReceiveRegistry registry;
  const std::string owner = "raw-bench";
  const auto t0 = Clock::now();
  std::uint64_t offset = bench::must(registry.files.prepare_file_upload(owner, file), "prepare the raw upload");
  std::vector<std::uint8_t> chunk(kChunk);
  while (offset < file.size) {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(kChunk, file.size - offset));
    if (!raw_recv_exact(sender.conn.get(), chunk.data(), n)) die("the raw sender stopped early");
    offset = bench::must(registry.files.accept_file_chunk(owner, file.sha256, offset, {chunk.data(), n}), "raw chunk");
  }
  const double seconds = seconds_between(t0, Clock::now());
  expect_sender_done(sender);
  bench::must(registry.files.prepared_file_path(file), "the raw upload is complete in the spool");
  return seconds;
}

// ---------------------------------------------------------------- the room

std::string text_of(const json::Value& v, std::string_view key) {
  const auto* m = v.get(key);
  if (!m || !m->is_string()) die("no " + std::string(key) + " in " + json::to_compact(v));
  return m->as_string();
}
std::uint64_t number_of(const json::Value& v, std::string_view key) {
  const auto* m = v.get(key);
  return m && m->is_uint() ? m->as_uint() : 0;
}

struct Room {
  LanBenchBridge host{"H"};
  LanBenchBridge member{"B"};
  std::string host_peer;
  std::string member_peer;
};

void open_room(Room& room) {
  room.host.call("set_lan_sync_enabled", R"({"enabled":true})");
  const auto started = room.host.call(
      "start_lan_sync", std::string(R"({"deviceName":"Bench H","intervalSeconds":3,"scope":)") + kScope + "}");
  room.host_peer = text_of(started, "localPeerId");
  room.member.call("set_lan_sync_enabled", R"({"enabled":true})");
  const json::Value join(json::Object{{"deviceName", "Bench B"}, {"invitation", text_of(started, "invitation")}});
  room.member_peer = text_of(room.member.call("join_lan_sync", json::to_compact(join), std::chrono::seconds(60)), "localPeerId");
  const auto end = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto status = room.host.call("get_lan_sync_status");
    if (const auto* peers = status.get("peers"); peers && peers->is_array())
      for (const auto& p : peers->as_array())
        if (p.get("id") && p.get("id")->is_string() && p.get("id")->as_string() == room.member_peer) return;
    if (Clock::now() >= end) die("the host never listed the member");
    std::this_thread::sleep_for(milliseconds(50));
  }
}

std::string send_args(const std::string& me, const fs::path& path, const std::string& target, const std::string& rid) {
  return json::to_compact(json::Value(json::Object{{"localPeerId", me},
                                                   {"path", path.string()},
                                                   {"targets", json::Array{json::Value(target)}},
                                                   {"requestId", rid}}));
}
std::string progress_args(const std::string& me, const std::string& rid) {
  return json::to_compact(json::Value(json::Object{{"localPeerId", me}, {"requestId", rid}}));
}

// The member's incoming entry for `name` in its status, or null.
json::Value incoming_entry(LanBenchBridge& member, const std::string& name) {
  const auto status = member.call("get_lan_sync_status");
  if (const auto* list = status.get("incomingFiles"); list && list->is_array())
    for (const auto& e : list->as_array())
      if (e.get("name") && e.get("name")->is_string() && e.get("name")->as_string() == name) return e;
  return json::Value();
}

// Polls `who`'s progress of `rid` until its phase is "complete"; a failed or cancelled phase
// stops the benchmark.
Clock::time_point wait_complete(LanBenchBridge& who, const std::string& me, const std::string& rid) {
  const auto end = Clock::now() + std::chrono::minutes(10);
  for (;;) {
    const auto progress = who.call("get_lan_file_transfer_progress", progress_args(me, rid));
    const std::string phase = progress.is_object() ? text_of(progress, "phase") : "";
    if (phase == "complete") return Clock::now();
    if (phase == "failed" || phase == "cancelled") die(rid + " ended " + json::to_compact(progress));
    if (Clock::now() >= end) die(rid + " did not complete: " + json::to_compact(progress));
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// The rate of one leg from samples of its byte count: from the first sample taken while the
// bytes move to the first sample after the last byte, the bytes and the time between them.
class LegRate {
 public:
  explicit LegRate(std::uint64_t size) : size_(size) {}
  // One sample; true once the leg is measured.
  bool add(Clock::time_point at, bool moving, std::uint64_t count) {
    if (!first_ && moving && count < size_) first_ = Sample{at, count};
    if (!first_ || (moving && count < size_)) return false;
    seconds_ = seconds_between(first_->at, at);
    bytes_ = size_ - first_->bytes;
    return true;
  }
  double mib_per_s() const { return ::mib_per_s(bytes_, seconds_); }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t bytes = 0;
  };
  std::uint64_t size_;
  std::optional<Sample> first_;
  double seconds_ = 0;
  std::uint64_t bytes_ = 0;
};

// A send that failed stops the benchmark with the sender's progress of it.
void expect_sent(LanBenchBridge& sender, const std::string& me, const std::string& rid, const json::Value& reply) {
  if (const auto* e = reply.get("error"))
    die(rid + ": transfer_lan_path failed with " + json::to_compact(*e) + "; the sender's progress: " +
        json::to_compact(sender.call("get_lan_file_transfer_progress", progress_args(me, rid))));
}

struct LegTimes {
  double call_s = 0;        // the sender's transfer_lan_path call
  double rate_MiB_s = 0;    // the moving leg's bytes over its time
  double complete_s = 0;    // from the call until the sender's progress says complete
};

// One file from `sender` (peer id `me`) to `target`, request id `rid`. `sample` reads the phase
// and byte count of the leg being measured, which moves while the phase is `moving`; it is read
// as fast as it answers, beside the sender's call.
LegTimes run_leg(LanBenchBridge& sender, const std::string& me, const std::string& target, const std::string& rid,
                 const fs::path& path, const lan_sync::SyncFile& file, std::string_view moving,
                 const std::function<std::pair<std::string, std::uint64_t>()>& sample) {
  LegTimes leg;
  const auto t0 = Clock::now();
  const int send = sender.send("transfer_lan_path", send_args(me, path, target, rid));
  LegRate rate(file.size);
  std::optional<Clock::time_point> returned;
  const auto end = t0 + std::chrono::minutes(10);
  for (;;) {
    if (!returned)
      if (auto reply = sender.take(send, milliseconds(0))) {
        expect_sent(sender, me, rid, *reply);
        returned = Clock::now();
      }
    const auto [phase, bytes] = sample();
    const auto at = Clock::now();
    if (phase == "failed" || phase == "cancelled")
      die(rid + " ended " + phase + "; the sender's progress: " +
          json::to_compact(sender.call("get_lan_file_transfer_progress", progress_args(me, rid))));
    if (rate.add(at, phase == moving, bytes)) break;
    if (at >= end) die(rid + " never finished its " + std::string(moving) + " leg");
  }
  if (!returned) {
    expect_sent(sender, me, rid, sender.wait(send, std::chrono::minutes(5)));
    returned = Clock::now();
  }
  leg.call_s = seconds_between(t0, *returned);
  leg.rate_MiB_s = rate.mib_per_s();
  leg.complete_s = seconds_between(t0, wait_complete(sender, me, rid));
  return leg;
}

// H sends the file to B: H's call is the staging; B's status shows its worker's download (its
// entry moves on to saving, or is already delivered, once the last byte is in).
LegTimes download_leg(Room& room, const fs::path& path, const lan_sync::SyncFile& file) {
  return run_leg(room.host, room.host_peer, room.member_peer, "bench-download", path, file, "receiving", [&] {
    const json::Value entry = incoming_entry(room.member, file.name);
    if (!entry.is_object()) return std::pair<std::string, std::uint64_t>{"", 0};
    return std::pair{text_of(entry, "phase"), number_of(entry, "bytes")};
  });
}

// B sends the file to H: B's call lasts through staging and the upload, whose progress B shows;
// H holds the upload and stores it without a download.
LegTimes upload_leg(Room& room, const fs::path& path, const lan_sync::SyncFile& file) {
  const std::string rid = "bench-upload";
  return run_leg(room.member, room.member_peer, room.host_peer, rid, path, file, "sending", [&] {
    const auto progress = room.member.call("get_lan_file_transfer_progress", progress_args(room.member_peer, rid));
    if (!progress.is_object()) return std::pair<std::string, std::uint64_t>{"", 0};
    return std::pair{text_of(progress, "phase"), number_of(progress, "uploadedBytes")};
  });
}

void BM_LanFileTransfer(benchmark::State& state) {
  const fs::path scratch = scratch_root();
  const std::uint64_t size = bench_file_bytes();
  const auto down_file = make_bench_file(scratch / "H/outbox/bench-download.bin", size, "download leg");
  const auto up_file = make_bench_file(scratch / "B/outbox/bench-upload.bin", size, "upload leg");
  Room room;
  open_room(room);
  double raw_s = 0;
  double bound_s[2] = {0, 0};
  LegTimes down;
  LegTimes up;
  for (auto _ : state) {
    // The integrity bound on both sides of the download, so a change of load during the run
    // weighs on both figures alike.
    bound_s[0] = integrity_leg(scratch / "H/outbox/bench-download.bin", down_file);
    std::fprintf(stderr, "raw TCP into SHA-256: %.2f s\n", bound_s[0]);
    raw_s = raw_leg(scratch / "H/outbox/bench-download.bin", down_file);
    std::fprintf(stderr, "raw TCP into a spool: %.2f s\n", raw_s);
    down = download_leg(room, scratch / "H/outbox/bench-download.bin", down_file);
    expect_same_content(stored_copy(scratch / "B", down_file.name), down_file);
    std::fprintf(stderr, "download leg: staged in %.2f s, complete after %.2f s, B's copy verified\n", down.call_s,
                 down.complete_s);
    bound_s[1] = integrity_leg(scratch / "H/outbox/bench-download.bin", down_file);
    std::fprintf(stderr, "raw TCP into SHA-256: %.2f s\n", bound_s[1]);
    up = upload_leg(room, scratch / "B/outbox/bench-upload.bin", up_file);
    expect_same_content(stored_copy(scratch / "H", up_file.name), up_file);
    std::fprintf(stderr, "upload leg: sent in %.2f s, complete after %.2f s, H's copy verified\n", up.call_s,
                 up.complete_s);
  }
  for (auto* who : {&room.member, &room.host}) (void)who->take(who->send("stop_lan_sync"), std::chrono::seconds(30));
  const double bound = mib_per_s(2 * size, bound_s[0] + bound_s[1]);
  const double raw = mib_per_s(size, raw_s);
  state.counters["ratio"] = down.rate_MiB_s / bound;
  state.counters["integrity_MiB_s"] = bound;
  state.counters["raw_MiB_s"] = raw;
  state.counters["raw_ratio"] = down.rate_MiB_s / raw;
  state.counters["download_MiB_s"] = down.rate_MiB_s;
  state.counters["staging_s"] = down.call_s;
  state.counters["end_to_end_s"] = down.complete_s;
  state.counters["end_to_end_MiB_s"] = mib_per_s(size, down.complete_s);
  state.counters["upload_MiB_s"] = up.rate_MiB_s;
  state.counters["upload_leg_s"] = up.complete_s;
  state.counters["file_MiB"] = double(size >> 20);
  std::fprintf(stderr, "download / raw TCP into SHA-256: %.2f (target >= 0.8); download / raw TCP into a spool: %.2f\n",
               down.rate_MiB_s / bound, down.rate_MiB_s / raw);
}
BENCHMARK(BM_LanFileTransfer)->Iterations(1)->Unit(benchmark::kSecond);

// Inside the rig: each instance's home and the raw spool in the scratch folder on disk.
void place_homes_on_disk() {
  const fs::path scratch = scratch_root();
  const fs::path homes = fs::path(std::getenv("LAN_RIG_ROOT")) / "homes";
  fs::create_directories(homes);
  for (const char* who : {"H", "B"}) {
    fs::create_directories(scratch / who);
    fs::create_directory_symlink(scratch / who, homes / who);
  }
  fs::create_directories(scratch / "raw/cache");
  ::setenv("XDG_CACHE_HOME", (scratch / "raw/cache").c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("LAN_RIG_ROOT") == nullptr) {
    // The scratch folder outlives the rig and goes when this outer process ends.
    ::setenv("TOVALINE_BENCH_SCRATCH", tova::bench::make_scratch("lan-file-transfer").c_str(), 1);
    return tova::bench::run_inside_lan_rig(argc, argv, {"--shared"});
  }
  place_homes_on_disk();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
