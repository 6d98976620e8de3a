#include "app_config/url.h"

#include <gtest/gtest.h>

namespace tova {
namespace {

TEST(Url, ParsesTheDevelopmentUrl) {
  auto u = parse_url("http://127.0.0.1:19421/");
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, 19421);
  EXPECT_EQ(u->path, "/");
  EXPECT_FALSE(u->query);
  EXPECT_FALSE(u->fragment);
  EXPECT_TRUE(u->is_special());
  EXPECT_EQ(u->href(), "http://127.0.0.1:19421/");
}

TEST(Url, SerializesByTheStandard) {
  struct Case {
    const char* input;
    const char* href;
  } cases[] = {
      {"HTTP://EXAMPLE.com", "http://example.com/"},
      {"https://example.com:443/a/./b/../c?x=1#f", "https://example.com/a/c?x=1#f"},
      {"http://example.com:80", "http://example.com/"},
      {"http://example.com/a/b/..", "http://example.com/a/"},
      {"http://example.com/%2e%2E/x/%2e", "http://example.com/x/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://1.2.3/", "http://1.2.0.3/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:DB8:0:0:0:0:2:1]/", "http://[2001:db8::2:1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/x", "http://example.com/x"},
      {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f"},
      {"https://example.com/?q='x'", "https://example.com/?q=%27x%27"},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"  http://x/ \n", "http://x/"},
      {"ht\ttp://x/", "http://x/"},
      {"file:///home/u/a.txt", "file:///home/u/a.txt"},
      {"file://localhost/etc", "file:///etc"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"tel:+123", "tel:+123"},
      {"tauri://localhost/index.html", "tauri://localhost/index.html"},
      {"foo://h", "foo://h"},
      {"foo:/a/../b", "foo:/b"},
      {"ws://example.com:80/", "ws://example.com/"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    ASSERT_TRUE(u.ok()) << c.input << ": " << u.error();
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
}

TEST(Url, Components) {
  auto mail = parse_url("mailto:someone@example.com").value();
  EXPECT_FALSE(mail.host);
  EXPECT_TRUE(mail.opaque_path);
  EXPECT_EQ(mail.path, "someone@example.com");
  auto https = parse_url("https://example.com/x").value();
  EXPECT_FALSE(https.port);
  EXPECT_EQ(https.port_or_known_default(), 443);
  EXPECT_EQ(parse_url("ftp://h/").value().port_or_known_default(), 21);
  EXPECT_EQ(parse_url("foo://h/").value().port_or_known_default(), std::nullopt);
  auto user = parse_url("http://me:secret@h:8080/p?q#f").value();
  EXPECT_EQ(user.username, "me");
  EXPECT_EQ(user.password, "secret");
  EXPECT_EQ(user.host, "h");
  EXPECT_EQ(user.port, 8080);
  EXPECT_EQ(user.query, "q");
  EXPECT_EQ(user.fragment, "f");
}

TEST(Url, RefusesTextsThatAreNoUrl) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"index.html", "relative URL without a base"},
      {"/settings", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://x/", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://example.com:99999/", "invalid port number"},
      {"http://example.com:12a/", "invalid port number"},
      {"http://a b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://user@/", "empty host"},
      {"http://h\xC3\xA9/", "international domain names are not supported"},
      {"foo://a b/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    ASSERT_FALSE(u.ok()) << c.input << " gave " << u->href();
    EXPECT_EQ(u.error(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace tova
