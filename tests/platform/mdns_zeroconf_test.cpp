// The real multicast DNS facility against an independent responder (python3-zeroconf, driven by
// tests/support/zeroconf_peer.py) in one namespace of the LAN rig, never on the host's own
// network: services and TXT properties travel both ways, goodbyes are heard both ways, and a
// verification finds a peer that was killed without a goodbye. Run by
// tests/lan_sync/rig/mdns_zeroconf_test.sh; elsewhere every case is skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "mdns_test_events.h"
#include "platform/linux/mdns_udp.h"
#include "platform/process_launch.h"

using namespace tova;
using namespace tova::mdns;
using std::chrono::milliseconds;

namespace {

const std::string kZeroconfTestType = "_tovaline-test._tcp.local.";
constexpr const char* kZeroconfRigOnly = "runs only inside the LAN rig (tests/lan_sync/rig/mdns_zeroconf_test.sh)";

// What the rig script hands the cases: the peer program and this namespace's rig address.
struct ZeroconfRigRun {
  std::string peer_script;
  std::string ipv4;
  // Instance names of this run's own, so a failed run cannot feed the next one.
  std::string instance(const std::string& what) const {
    static const std::string run = [] {
      std::random_device seed;
      return "z" + std::to_string(::getpid()) + "-" + std::to_string(seed() % 100000);
    }();
    return run + "-" + what;
  }
};

std::optional<ZeroconfRigRun> zeroconf_rig_run() {
  const char* root = std::getenv("LAN_RIG_ROOT");
  const char* peer = std::getenv("ZEROCONF_RIG_PEER");
  const char* ipv4 = std::getenv("ZEROCONF_RIG_IPV4");
  if (root == nullptr || peer == nullptr || ipv4 == nullptr) return std::nullopt;
  return ZeroconfRigRun{peer, ipv4};
}

// One zeroconf_peer.py process whose JSON lines are read as they come.
class ZeroconfRigPeer {
 public:
  ZeroconfRigPeer(const ZeroconfRigRun& run, std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv{"/usr/bin/python3", run.peer_script, "--type", kZeroconfTestType};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = spawn_program(argv[0], argv, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    from_ = out[0];
    if (pid) pid_ = *pid;
  }
  ~ZeroconfRigPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) ::close(from_);
  }
  ZeroconfRigPeer(const ZeroconfRigPeer&) = delete;
  ZeroconfRigPeer& operator=(const ZeroconfRigPeer&) = delete;

  bool started() const { return pid_ > 0; }

  // The first line within `limit` for which `match` holds; the lines before it are dropped.
  std::optional<json::Value> wait_for(const std::function<bool(const json::Value&)>& match, milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto line = take_line()) {
        auto parsed = json::parse(*line);
        if (parsed && parsed->is_object() && match(*parsed)) return std::move(*parsed);
      }
      const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_ < 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::optional<json::Value> wait_for_event(const std::string& event, const std::string& name, milliseconds limit) {
    return wait_for(
        [&](const json::Value& v) {
          const auto* e = v.get("event");
          const auto* n = v.get("name");
          return e && e->is_string() && e->as_string() == event &&
                 (name.empty() || (n && n->is_string() && n->as_string() == name));
        },
        limit);
  }

  // Sends `signal` and waits for the process; its exit status, or -1 when it did not exit.
  int stop_with(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    const bool waited = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::optional<std::string> take_line() {
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

  pid_t pid_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// zeroconf's "txt" member: [[key, value or null], ...] in the order of the record.
std::vector<TxtProperty> zeroconf_rig_txt(const json::Value& line) {
  std::vector<TxtProperty> out;
  const auto* txt = line.get("txt");
  if (!txt || !txt->is_array()) return out;
  for (const auto& item : txt->as_array()) {
    const auto& pair = item.as_array();
    out.push_back(pair[1].is_null() ? TxtProperty{pair[0].as_string(), "", false}
                                    : TxtProperty{pair[0].as_string(), pair[1].as_string(), true});
  }
  return out;
}

std::vector<std::string> zeroconf_rig_strings(const json::Value* list) {
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const auto& item : list->as_array()) out.push_back(item.as_string());
  return out;
}

// The zeroconf peer's command line for a registration with `txt`.
std::vector<std::string> zeroconf_rig_register_args(const std::string& instance, std::uint16_t port,
                                                    const std::vector<std::string>& addresses,
                                                    const std::vector<TxtProperty>& txt) {
  std::vector<std::string> args{"--register", instance, "--port", std::to_string(port), "--host", instance + ".local."};
  for (const auto& a : addresses) args.insert(args.end(), {"--address", a});
  for (const auto& p : txt) args.insert(args.end(), {"--txt", p.has_value ? p.key + "=" + p.value : p.key});
  return args;
}

// Every case: the rig's run (or a skip) and our facility on the rig's link.
class MdnsZeroconfRig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto run = zeroconf_rig_run();
    if (!run) GTEST_SKIP() << kZeroconfRigOnly;
    run_ = std::move(*run);
    auto facility = create_mdns_facility(MdnsOptions{});
    ASSERT_TRUE(facility.ok()) << facility.error();
    facility_ = std::move(*facility);
  }

  ZeroconfRigRun run_;
  std::unique_ptr<MdnsFacility> facility_;
};

}  // namespace

TEST_F(MdnsZeroconfRig, ZeroconfSeesOurServiceWithEveryTxtPropertyAndHearsItsGoodbye) {
  ZeroconfRigPeer browser(run_, {"--browse"});
  ASSERT_TRUE(browser.started());
  ASSERT_TRUE(browser.wait_for_event("ready", "", milliseconds(10000)));

  const std::string instance = run_.instance("ours");
  // What discovery advertises, and the forms a TXT string can take: an empty value, a key
  // without "=", letters of both cases, UTF-8 and a value near the length limit.
  const std::vector<TxtProperty> txt{
      {"recovery_protocol", "1"},     {"recovery_port", "65535"},
      {"id", "0123456789abcdef0123456789ABCDEF"},
      {"name", "Desk \xc3\xa9t\xc3\xa9 " + std::string(200, 'n')},
      {"platform", "linux"},          {"state", "hosting"},
      {"room", ""},                   {"peer", ""},
      {"Pairing_Protocol", "2"},      {"flag", "", false},
  };
  ServiceDescription d{kZeroconfTestType, instance, instance + ".local.", 41235, TxtProperties(txt)};
  ASSERT_TRUE(validate_service_description(d).ok());
  ASSERT_TRUE(facility_->register_service(d).ok());

  auto seen = browser.wait_for_event("resolved", d.full_name(), milliseconds(10000));
  ASSERT_TRUE(seen) << "zeroconf never resolved our service";
  EXPECT_EQ(seen->get("host")->as_string(), d.host_name);
  EXPECT_EQ(seen->get("port")->as_uint(), 41235u);
  EXPECT_EQ(zeroconf_rig_strings(seen->get("addresses")), std::vector<std::string>{run_.ipv4});
  EXPECT_EQ(zeroconf_rig_txt(*seen), txt);

  ASSERT_TRUE(facility_->shutdown().ok());
  EXPECT_TRUE(browser.wait_for_event("removed", d.full_name(), milliseconds(5000)))
      << "zeroconf did not hear our goodbye";
  EXPECT_EQ(browser.stop_with(SIGTERM), 0);
}

TEST_F(MdnsZeroconfRig, OurBrowseResolvesZeroconfsServiceAndHearsItsUnregistration) {
  auto browse = facility_->browse(kZeroconfTestType);
  ASSERT_TRUE(browse.ok()) << browse.error();

  const std::string instance = run_.instance("theirs");
  const std::vector<TxtProperty> txt{
      {"id", "fedcba9876543210fedcba9876543210"},
      {"Name", "Laptop \xe2\x98\x83"},
      {"state", ""},
      {"flag", "", false},
      {"content_protocol", "15"},
  };
  // A second address off the rig's subnet: every A record of the host is reported.
  const std::vector<std::string> addresses{run_.ipv4, "10.77.0.9"};
  ZeroconfRigPeer peer(run_, zeroconf_rig_register_args(instance, 41236, addresses, txt));
  ASSERT_TRUE(peer.started());
  const std::string full_name = instance + "." + kZeroconfTestType;

  auto resolved = tova::testing::wait_for_browse_event<ServiceResolved>(*browse, full_name, milliseconds(10000));
  ASSERT_TRUE(resolved) << "our browse never resolved zeroconf's service";
  EXPECT_EQ(resolved->service_type, kZeroconfTestType);
  EXPECT_EQ(resolved->host_name, instance + ".local.");
  EXPECT_EQ(resolved->port, 41236);
  std::vector<std::string> got;
  for (const auto& a : resolved->addresses) got.push_back(format_ipv4(a));
  std::sort(got.begin(), got.end());
  auto want = addresses;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(resolved->txt.entries(), txt);
  EXPECT_EQ(resolved->txt.get("name"), "Laptop \xe2\x98\x83");
  EXPECT_EQ(resolved->txt.get("flag"), "");

  EXPECT_EQ(peer.stop_with(SIGTERM), 0);
  EXPECT_TRUE(tova::testing::wait_for_browse_event<ServiceRemoved>(*browse, full_name, milliseconds(5000)))
      << "our browse did not hear zeroconf's goodbye";
}

TEST_F(MdnsZeroconfRig, VerifyKeepsALivePeerAndReportsAKilledOneRemovedAfterItsLimit) {
  auto browse = facility_->browse(kZeroconfTestType);
  ASSERT_TRUE(browse.ok()) << browse.error();
  const std::string instance = run_.instance("killed");
  const std::string full_name = instance + "." + kZeroconfTestType;
  ZeroconfRigPeer peer(run_, zeroconf_rig_register_args(instance, 41237, {run_.ipv4}, {{"id", "x"}}));
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(tova::testing::wait_for_browse_event<ServiceResolved>(*browse, full_name, milliseconds(10000)));

  // A peer that still runs answers the verification and is not reported removed.
  const milliseconds limit(1000);
  ASSERT_TRUE(facility_->verify(full_name, limit).ok());
  EXPECT_TRUE(tova::testing::wait_for_browse_event<ServiceResolved>(*browse, full_name, limit));
  EXPECT_FALSE(tova::testing::wait_for_browse_event<ServiceRemoved>(*browse, full_name, limit + milliseconds(500)));

  // Killed, it sends no goodbye: only the verification finds it gone, once the limit has passed.
  peer.stop_with(SIGKILL);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(facility_->verify(full_name, limit).ok());
  EXPECT_TRUE(tova::testing::wait_for_browse_event<ServiceRemoved>(*browse, full_name, milliseconds(5000)));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, limit);
}
