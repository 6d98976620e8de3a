// The whole model download against the loopback hub and mirror: what it fetches, resumes and
// skips, what it publishes and in which order, what it does with hostile answers, and how it ends
// when cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "privacy_model/download/download_fixture.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
namespace pm = privacy_model;
using std::chrono::milliseconds;

using ModelDownloadTest = ModelDownloadFixture;

// Waits for a condition another thread makes true; false when it did not within 20 s.
bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST_F(ModelDownloadTest, FetchesEachFileFromTheHubPublishingInOrderAndInstalls) {
  // No settings.json: the hub only, no proxy.
  const auto statuses = download();
  const std::uint64_t s0 = contents_[0].size(), s1 = contents_[1].size();
  const std::vector<Status> expected = {
      // Each file: before the request, once the answer is taken, at the end of the body.
      status("downloading", 0, std::nullopt, "huggingface"),
      status("downloading", 0, std::nullopt, "huggingface"),
      status("downloading", s0, std::nullopt, "huggingface"),
      status("downloading", s0, std::nullopt, "huggingface"),
      status("downloading", s0, std::nullopt, "huggingface"),
      status("downloading", s0 + s1, std::nullopt, "huggingface"),
      status("downloading", s0 + s1, std::nullopt, "huggingface"),
      status("downloading", s0 + s1, std::nullopt, "huggingface"),
      status("downloading", total(), std::nullopt, "huggingface"),
      status("verifying", total(), std::nullopt, "huggingface"),
      status("ready", total(), std::nullopt, "huggingface"),
  };
  EXPECT_EQ(statuses, expected);
  for (std::size_t i = 0; i < pm::kModelFileCount; ++i) {
    EXPECT_EQ(read_file(finished(i)), contents_[i]) << i;
    EXPECT_FALSE(fs::exists(partial(i))) << i;
  }
  EXPECT_EQ(read_file(folder_ / "installation.json"), download_fixture::kRevision);
  EXPECT_TRUE(pm::is_privacy_model_installed(folder_, release_));
  const auto requests = hub_->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].path, server_path(i));
    EXPECT_EQ(requests[i].range, std::nullopt);
  }
  EXPECT_TRUE(mirror_->requests().empty());
}

TEST_F(ModelDownloadTest, FilesAlreadyVerifiedAreNeverFetchedAndNoClientIsBuilt) {
  // An unusable proxy setting would fail the client; it is never built.
  for (const char* url : {"socks5://localhost:1080", ""}) {
    write_settings(std::string(R"({"privacy_model_proxy_enabled":true,"privacy_model_proxy_url":")") + url + "\"}");
    install_files();
    fs::remove(folder_ / "installation.json");
    const auto statuses = download();
    EXPECT_EQ(statuses, (std::vector<Status>{status("verifying", total(), std::nullopt, std::nullopt),
                                             status("ready", total(), std::nullopt, std::nullopt)}))
        << url;
    EXPECT_EQ(read_file(folder_ / "installation.json"), download_fixture::kRevision);
  }
  EXPECT_TRUE(hub_->requests().empty());
  // A blank proxy fails only once a file has to be fetched, and then before any request.
  fs::remove(finished(2));
  const auto statuses = download();
  EXPECT_EQ(statuses.back(), status("error", total() - contents_[2].size(), "proxy_required", std::nullopt));
  EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(ModelDownloadTest, AVerifiedPartialFileIsPromotedWithoutARequest) {
  install_files();
  fs::rename(finished(1), partial(1));
  const auto statuses = download();
  EXPECT_EQ(statuses.back(), status("ready", total(), std::nullopt, std::nullopt));
  EXPECT_EQ(read_file(finished(1)), contents_[1]);
  EXPECT_FALSE(fs::exists(partial(1)));
  EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(ModelDownloadTest, APartialFileResumesWithARangeOrRestartsOnAWholeAnswer) {
  struct Case {
    std::string name;
    std::size_t partial_size;   // of model_int8.onnx (3000 bytes pinned)
    bool partial_is_right;      // the partial holds the file's first bytes, or others
    bool server_ignores_range;  // the hub answers 200 and the whole file
    std::optional<std::string> range;  // the header the request carries
  };
  const std::vector<Case> cases = {
      {"short partial, 206", 1200, true, false, "bytes=1200-"},
      {"short partial, 200 restarts it", 1200, false, true, "bytes=1200-"},
      {"partial of the pinned size with another digest", 3000, false, false, std::nullopt},
      {"partial larger than the pinned size", 3500, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    ASSERT_TRUE(hub_->clear_log());
    std::string start = c.partial_is_right ? contents_[0].substr(0, c.partial_size) : std::string(c.partial_size, 'Z');
    put(partial(0), start);
    if (c.server_ignores_range) {
      HttpsBehaviour whole;
      whole.ignore_range = true;
      whole.times = 1;
      ASSERT_TRUE(hub_->script(server_path(0), whole));
    }
    const auto statuses = download();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().phase, "ready");
    EXPECT_EQ(read_file(finished(0)), contents_[0]);
    const auto requests = hub_->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].range, c.range);
    // The first publication counts the partial file's bytes only when it is resumed.
    const std::uint64_t resumed = c.range ? c.partial_size : 0;
    EXPECT_EQ(statuses.front(), status("downloading", resumed, std::nullopt, "huggingface"));
    // A range request sends that header and nothing of our own beyond libcurl's basics.
    for (const auto& [name, value] : requests[0].headers) {
      EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Range") << name << ": " << value;
    }
  }
}

TEST_F(ModelDownloadTest, HostileAnswersFailTheFileAndLeaveNothingPastThePinnedSize) {
  const std::string hub_http = "http://127.0.0.1:" + std::to_string(hub_->port()) + server_path(0);
  const std::string with_user = "https://user:secret@127.0.0.1:" + std::to_string(hub_->port()) + server_path(0);
  struct Case {
    std::string name;
    std::size_t partial_size;  // the right first bytes of model_int8.onnx (3000 pinned); 0: none
    HttpsBehaviour behaviour;
    bool refused_at_head = true;  // the partial file is not even opened
  };
  auto behaviour = [](auto fill) {
    HttpsBehaviour b;
    fill(b);
    return b;
  };
  const std::vector<Case> cases = {
      {"206 starting elsewhere", 1000, behaviour([](auto& b) { b.content_range = "bytes 900-2999/3000"; })},
      {"206 ending before the last byte", 1000, behaviour([](auto& b) { b.content_range = "bytes 1000-2998/3000"; })},
      {"206 of another total", 1000, behaviour([](auto& b) { b.content_range = "bytes 1000-2999/3001"; })},
      {"206 without a range asked", 0, behaviour([](auto& b) { b.content_range = "bytes 0-2999/3000"; })},
      {"206 without Content-Range", 1000, behaviour([](auto& b) { b.status = 206; })},
      {"length announced past the pin", 0, behaviour([](auto& b) { b.extra_bytes = 5; })},
      {"length announced past the rest", 1000, behaviour([](auto& b) { b.extra_bytes = 1; })},
      {"bytes past the pin, no length", 0, behaviour([](auto& b) {
         b.extra_bytes = 10;
         b.announce_length = false;
         b.piece_size = 1024;
       }), false},
      {"bytes past the pin in one piece", 1000, behaviour([](auto& b) {
         b.extra_bytes = 1;
         b.announce_length = false;
       }), false},
      {"a short body", 0, behaviour([](auto& b) { b.cut_after = 1200; }), false},
      {"a short body without length", 1000, behaviour([](auto& b) {
         b.cut_after = 700;
         b.announce_length = false;
       }), false},
      {"404", 0, behaviour([](auto& b) { b.status = 404; })},
      {"500", 1000, behaviour([](auto& b) { b.status = 500; })},
      {"a redirect without a target", 0, behaviour([](auto& b) { b.status = 302; })},
      {"a redirect to plain http", 0, behaviour([&](auto& b) { b.location = hub_http; })},
      {"a redirect carrying credentials", 1000, behaviour([&](auto& b) { b.location = with_user; })},
      {"an eighth redirect", 0, behaviour([](auto& b) { b.redirect_hops = 8; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    ASSERT_TRUE(hub_->clear_scripts());
    ASSERT_TRUE(hub_->clear_log());
    if (c.partial_size > 0) put(partial(0), contents_[0].substr(0, c.partial_size));
    ASSERT_TRUE(hub_->script(server_path(0), c.behaviour));
    const auto statuses = download();
    ASSERT_FALSE(statuses.empty());
    const std::uint64_t on_disk = size_or_zero(partial(0));
    EXPECT_EQ(statuses.back(), status("error", on_disk, "download_failed", "huggingface"));
    EXPECT_FALSE(fs::exists(finished(0)));
    EXPECT_FALSE(fs::exists(folder_ / "installation.json"));
    // Only the file's own right bytes, never beyond its pinned size, and no later file fetched.
    EXPECT_LE(on_disk, contents_[0].size());
    if (fs::exists(partial(0))) EXPECT_EQ(read_file(partial(0)), contents_[0].substr(0, on_disk));
    if (c.partial_size > 0) EXPECT_GE(on_disk, c.partial_size);
    if (c.refused_at_head) {
      EXPECT_EQ(fs::exists(partial(0)), c.partial_size > 0);
      EXPECT_EQ(on_disk, c.partial_size);
    }
    for (const auto& r : hub_->requests()) EXPECT_EQ(r.path.find(server_path(1)), std::string::npos) << r.path;
  }
}

TEST_F(ModelDownloadTest, SevenRedirectsAreFollowedEachWithTheRange) {
  put(partial(1), contents_[1].substr(0, 5000));
  HttpsBehaviour hops;
  hops.redirect_hops = 7;
  ASSERT_TRUE(hub_->script(server_path(1), hops));
  const auto statuses = download();
  EXPECT_EQ(statuses.back(), status("ready", total(), std::nullopt, "huggingface"));
  EXPECT_EQ(read_file(finished(1)), contents_[1]);
  std::size_t ranged = 0;
  for (const auto& r : hub_->requests())
    if (r.path.find(server_path(1)) != std::string::npos) {
      EXPECT_EQ(r.range, std::optional<std::string>("bytes=5000-")) << r.path;
      ++ranged;
    }
  EXPECT_EQ(ranged, 8u);  // the first URL and seven targets
}

TEST_F(ModelDownloadTest, ARedirectToAnotherHttpsHostIsFollowed) {
  HttpsBehaviour elsewhere;
  elsewhere.location = mirror_->origin() + server_path(2);
  ASSERT_TRUE(hub_->script(server_path(2), elsewhere));
  const auto statuses = download();
  EXPECT_EQ(statuses.back(), status("ready", total(), std::nullopt, "huggingface"));
  EXPECT_EQ(paths(*mirror_), (std::vector<std::string>{server_path(2)}));
  EXPECT_EQ(read_file(finished(2)), contents_[2]);
}

TEST_F(ModelDownloadTest, AFinishedFileThatNoLongerVerifiesIsReplacedOnlyByAVerifiedCopy) {
  install_files();
  std::string damaged = contents_[1];
  damaged[5] ^= 0x40;
  put(finished(1), damaged);
  // Nothing to replace it with: it stays as it was.
  HttpsBehaviour missing;
  missing.status = 404;
  missing.times = 1;
  ASSERT_TRUE(hub_->script(server_path(1), missing));
  auto statuses = download();
  EXPECT_EQ(statuses.back(), status("error", total(), "download_failed", "huggingface"));
  EXPECT_EQ(read_file(finished(1)), damaged);
  EXPECT_FALSE(fs::exists(folder_ / "installation.json"));

  statuses = download();
  EXPECT_EQ(statuses.back(), status("ready", total(), std::nullopt, "huggingface"));
  EXPECT_EQ(read_file(finished(1)), contents_[1]);
  EXPECT_FALSE(fs::exists(partial(1)));
  EXPECT_EQ(paths(*hub_), (std::vector<std::string>{server_path(1), server_path(1)}));
}

TEST_F(ModelDownloadTest, AShortBodyIsResumedByTheNextDownload) {
  HttpsBehaviour cut;
  cut.cut_after = 70001;
  cut.times = 1;
  ASSERT_TRUE(hub_->script(server_path(1), cut));
  const auto first = download();
  EXPECT_EQ(first.back(), status("error", contents_[0].size() + 70001, "download_failed", "huggingface"));
  EXPECT_EQ(read_file(partial(1)), contents_[1].substr(0, 70001));
  EXPECT_EQ(read_file(finished(0)), contents_[0]);

  ASSERT_TRUE(hub_->clear_log());
  const auto second = download();
  EXPECT_EQ(second.back(), status("ready", total(), std::nullopt, "huggingface"));
  const auto requests = hub_->requests();
  ASSERT_EQ(requests.size(), 2u);  // the finished first file is not fetched again
  EXPECT_EQ(requests[0].path, server_path(1));
  EXPECT_EQ(requests[0].range, std::optional<std::string>("bytes=70001-"));
  EXPECT_EQ(requests[1].path, server_path(2));
  EXPECT_EQ(read_file(finished(1)), contents_[1]);
}

TEST_F(ModelDownloadTest, TheMirrorGoesFirstAndEachFileItFailsComesFromTheHub) {
  write_settings(R"({"privacy_model_china_mirror":true,"privacy_model_proxy_enabled":true,)"
                 R"("privacy_model_proxy_url":"not a proxy"})");
  HttpsBehaviour missing;
  missing.status = 404;
  ASSERT_TRUE(mirror_->script(server_path(1), missing));
  HttpsBehaviour other_range;  // a resumed file whose range the mirror gets wrong
  other_range.content_range = "bytes 0-1499/1500";
  ASSERT_TRUE(mirror_->script(server_path(2), other_range));
  put(partial(2), contents_[2].substr(0, 500));

  const auto statuses = download();
  EXPECT_EQ(paths(*mirror_), (std::vector<std::string>{server_path(0), server_path(1), server_path(2)}));
  EXPECT_EQ(paths(*hub_), (std::vector<std::string>{server_path(1), server_path(2)}));
  EXPECT_EQ(hub_->requests()[1].range, std::optional<std::string>("bytes=500-"));
  EXPECT_TRUE(proxy_requests().empty());

  // The source each publication names, in order: it switches to the hub for the failed file and
  // back to the mirror for the next one.
  std::vector<std::string> sources;
  for (const Status& s : statuses)
    if (s.phase == "downloading" && (sources.empty() || sources.back() != *s.download_source))
      sources.push_back(*s.download_source);
  EXPECT_EQ(sources, (std::vector<std::string>{"hf_mirror", "huggingface", "hf_mirror", "huggingface"}));
  EXPECT_EQ(statuses.back(), status("ready", total(), std::nullopt, "huggingface"));
  for (std::size_t i = 0; i < pm::kModelFileCount; ++i) EXPECT_EQ(read_file(finished(i)), contents_[i]) << i;
}

TEST_F(ModelDownloadTest, AFileFailingItsDigestIsDeletedAndTriedOnTheNextSource) {
  write_settings(R"({"privacy_model_china_mirror":true})");
  std::string wrong = contents_[0];
  wrong[100] ^= 1;
  serve(*mirror_, 0, wrong);
  auto statuses = download();
  EXPECT_EQ(statuses.back(), status("ready", total(), std::nullopt, "hf_mirror"));
  EXPECT_EQ(read_file(finished(0)), contents_[0]);
  EXPECT_EQ(paths(*hub_), (std::vector<std::string>{server_path(0)}));

  // Wrong everywhere: the last source's code, and nothing of the file kept.
  fs::remove_all(folder_);
  serve(*hub_, 0, wrong);
  statuses = download();
  EXPECT_EQ(statuses.back(), status("error", 0, "verification_failed", "huggingface"));
  EXPECT_FALSE(fs::exists(partial(0)));
  EXPECT_FALSE(fs::exists(finished(0)));
}

TEST_F(ModelDownloadTest, CancelWhileWaitingOnTheNetworkEndsWithTheBytesOnDiskKept) {
  struct Case {
    std::string name;
    std::size_t file;
    HttpsBehaviour behaviour;
    std::uint64_t kept;  // bytes of the file's partial file when cancelled
  };
  HttpsBehaviour silent_head;
  silent_head.head_delay = milliseconds(60000);
  HttpsBehaviour silent_body;
  silent_body.stall_after = 40000;
  const std::vector<Case> cases = {
      {"waiting for the head", 0, silent_head, 0},
      {"waiting for the next piece", 1, silent_body, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    ASSERT_TRUE(hub_->clear_scripts());
    ASSERT_TRUE(hub_->clear_log());
    HttpsBehaviour once = c.behaviour;
    once.times = 1;
    ASSERT_TRUE(hub_->script(server_path(c.file), once));
    start_download();
    ASSERT_TRUE(eventually([&] { return size_or_zero(partial(c.file)) == c.kept && hub_->requests().size() == c.file + 1; }));
    pm::MODEL_DOWNLOAD_CANCEL.store(true);
    const auto statuses = join_download();
    const std::uint64_t before = c.file == 0 ? 0 : contents_[0].size();
    EXPECT_EQ(statuses.back(), status("cancelled", before + c.kept, "cancelled", "huggingface"));
    EXPECT_EQ(size_or_zero(partial(c.file)), c.kept);
    EXPECT_FALSE(fs::exists(folder_ / "installation.json"));

    // The next download takes up where this one stopped.
    ASSERT_TRUE(hub_->clear_log());
    const auto next = download();
    EXPECT_EQ(next.back().phase, "ready");
    const auto requests = hub_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, server_path(c.file));
    EXPECT_EQ(requests[0].range, c.kept ? std::optional<std::string>("bytes=" + std::to_string(c.kept) + "-")
                                        : std::nullopt);
    EXPECT_EQ(read_file(finished(c.file)), contents_[c.file]);
  }
}

TEST_F(ModelDownloadTest, CancelAfterAPromotionOrDuringTheFinalCheckKeepsFilesButWritesNoRecord) {
  // Cancelled at the publication after the first file was promoted (the second file's first).
  int seen = 0;
  on_status([&](const Status&) {
    if (++seen == 4) pm::MODEL_DOWNLOAD_CANCEL.store(true);
  });
  auto statuses = download();
  EXPECT_EQ(statuses.back(), status("cancelled", contents_[0].size(), "cancelled", "huggingface"));
  EXPECT_EQ(read_file(finished(0)), contents_[0]);
  EXPECT_EQ(paths(*hub_), (std::vector<std::string>{server_path(0)}));

  // Cancelled once the final verification starts.
  on_status([&](const Status& s) {
    if (s.phase == "verifying") pm::MODEL_DOWNLOAD_CANCEL.store(true);
  });
  statuses = download();
  EXPECT_EQ(statuses.back(), status("cancelled", total(), "cancelled", "huggingface"));
  EXPECT_FALSE(fs::exists(folder_ / "installation.json"));
  // The first file was found verified: fetched once in all.
  EXPECT_EQ(paths(*hub_), (std::vector<std::string>{server_path(0), server_path(1), server_path(2)}));

  on_status(nullptr);
  statuses = download();
  EXPECT_EQ(statuses, (std::vector<Status>{status("verifying", total(), std::nullopt, std::nullopt),
                                           status("ready", total(), std::nullopt, std::nullopt)}));
}

TEST_F(ModelDownloadTest, ThroughTheProxyOnlyWhenAskedAndNeverTheEnvironmentsProxy) {
  // The environment's proxies point at the loopback proxy: they are not used.
  ScopedEnvVar https_proxy("https_proxy", proxy_->url());
  ScopedEnvVar https_proxy_upper("HTTPS_PROXY", proxy_->url());
  ScopedEnvVar all_proxy("ALL_PROXY", proxy_->url());
  auto statuses = download();
  EXPECT_EQ(statuses.back().phase, "ready");
  EXPECT_TRUE(proxy_requests().empty());

  fs::remove_all(folder_);
  ASSERT_TRUE(hub_->clear_log());
  write_settings(R"({"privacy_model_proxy_enabled":true,"privacy_model_proxy_url":" HTTP://LOCALHOST:)" +
                 std::to_string(proxy_->port()) + R"( "})");
  statuses = download();
  EXPECT_EQ(statuses.back(), status("ready", total(), std::nullopt, "huggingface"));
  const auto tunnels = proxy_requests();
  ASSERT_FALSE(tunnels.empty());
  for (const auto& t : tunnels) {
    EXPECT_EQ(t.method, "CONNECT");
    EXPECT_EQ(t.target, "127.0.0.1:" + std::to_string(hub_->port()));
  }
  EXPECT_EQ(hub_->requests().size(), 3u);
}

TEST_F(ModelDownloadTest, AnswersSlowerThanTheLimitsFailTheRequest) {
  struct Case {
    std::string name;
    HttpsBehaviour behaviour;
    milliseconds head_limit;
    milliseconds stall_timeout;
    std::uint64_t kept;
  };
  // Both answer in full after 3 s: a limit that did not hold would let the download succeed.
  HttpsBehaviour no_head;
  no_head.head_delay = milliseconds(3000);
  HttpsBehaviour stalled;
  stalled.stall_after = 2000;
  stalled.stall_for = milliseconds(3000);
  const std::vector<Case> cases = {
      {"no head in time", no_head, milliseconds(400), milliseconds(30000), 0},
      {"a silent head", no_head, milliseconds(60000), milliseconds(500), 0},
      {"a body that stops", stalled, milliseconds(60000), milliseconds(500), 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    ASSERT_TRUE(hub_->clear_scripts());
    ASSERT_TRUE(hub_->script(server_path(0), c.behaviour));
    environment_.limits.head_limit = c.head_limit;
    environment_.limits.stall_timeout = c.stall_timeout;
    const auto statuses = download();
    EXPECT_EQ(statuses.back(), status("error", c.kept, "download_failed", "huggingface"));
    EXPECT_EQ(size_or_zero(partial(0)), c.kept);
  }
}

TEST_F(ModelDownloadTest, ProgressDuringABodyIsThrottled) {
  HttpsBehaviour slow;
  slow.piece_size = 20000;
  slow.piece_delay = milliseconds(30);
  ASSERT_TRUE(hub_->script(server_path(1), slow));
  environment_.limits.progress_interval = std::chrono::nanoseconds(0);
  const auto statuses = download();
  EXPECT_EQ(statuses.back().phase, "ready");
  std::vector<std::uint64_t> during;  // the middle file's publications between its fixed ones
  for (const Status& s : statuses)
    if (s.phase == "downloading" && s.downloaded_bytes > contents_[0].size() &&
        s.downloaded_bytes < contents_[0].size() + contents_[1].size())
      during.push_back(s.downloaded_bytes);
  // Ten pieces arrive apart: with no least interval most of them are published, rising.
  EXPECT_GE(during.size(), 5u);
  for (std::size_t i = 1; i < during.size(); ++i) EXPECT_GT(during[i], during[i - 1]);
}

TEST_F(ModelDownloadTest, TheServerMustBeTrustedByTheReleasesAuthority) {
  ScratchDir other;
  std::string error;
  auto stranger = LoopbackHttpsServer::start(other.path() / "root", other.path() / "certs", error);
  ASSERT_NE(stranger, nullptr) << error;
  struct Case {
    std::string name;
    std::optional<std::string> ca_file;
  };
  for (const Case& c : std::vector<Case>{{"the system's store", std::nullopt},
                                         {"another authority", stranger->ca_file().string()}}) {
    SCOPED_TRACE(c.name);
    release_.ca_file = c.ca_file;
    write_release();
    const auto statuses = download();
    EXPECT_EQ(statuses.back(), status("error", 0, "download_failed", "huggingface"));
    EXPECT_FALSE(fs::exists(partial(0)));
  }
}

TEST_F(ModelDownloadTest, FailuresBeforeAnyRequestEndWithTheirCode) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
    bool runtime_available;
    bool pinned = true;  // the final status counts the pinned total
  };
  const fs::path library = executable_.parent_path() / "lib" / "libonnxruntime.so.1";
  const std::vector<Case> cases = {
      {"no pins", [&] { fs::remove(pm::privacy_model_release_path(executable_.parent_path())); }, "download_failed", true,
       false},
      {"malformed pins", [&] { write_file(pm::privacy_model_release_path(executable_.parent_path()), "{}"); },
       "download_failed", true, false},
      {"no runtime library", [&] { fs::remove(library); }, "runtime_missing", false},
      {"not a shared library", [&] {
         fs::remove(library);
         write_file(library, std::string(4096, 'x'));
       }, "runtime_failed", false},
      {"a settings key of the wrong type", [&] { write_settings(R"({"privacy_model_proxy_url":null})"); },
       "storage_unavailable", true},
      {"settings that are not JSON", [&] { write_settings("{"); }, "storage_unavailable", true},
      {"a linked model folder", [&] {
         fs::create_directories(scratch_.path() / "elsewhere");
         fs::create_directories(folder_.parent_path());
         fs::create_directory_symlink(scratch_.path() / "elsewhere", folder_);
       }, "storage_unavailable", true},
      {"a linked partial file", [&] {
         put(scratch_.path() / "target", contents_[0].substr(0, 10));
         fs::create_directories(folder_);
         fs::create_symlink(scratch_.path() / "target", partial(0));
       }, "storage_unavailable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto statuses = download();
    const std::uint64_t all = c.pinned ? total() : 0;
    EXPECT_EQ(statuses, (std::vector<Status>{pm::build_model_status(all, "error", 0, c.code, c.runtime_available,
                                                                    std::nullopt)}));
    EXPECT_TRUE(hub_->requests().empty());
    // Put back what the case took away.
    write_release();
    fs::remove(library);
    download_fixture::place_runtime_library(library);
    fs::remove(scratch_.path() / "config" / "settings.json");
    fs::remove_all(folder_);
  }
}

}  // namespace
}  // namespace tova::testing
