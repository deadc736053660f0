#include "plugins/http_api.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <mutex>

#include "base/log.h"
#include "base/testing/http_server.h"
#include "plugins/api_test_support.h"
#include "plugins/widget_deser.h"

namespace tarvell::plugins {
namespace {

using http::IpAddr;
using tarvell::testing::HttpRequest;
using tarvell::testing::HttpResponse;
using tarvell::testing::HttpServer;
using testing::ApiMachine;
using testing::manifest;
using testing::ScopedEnv;

constexpr const char* kLocal = "\"network\", \"network:local\"";

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

std::string refusal_addr(const std::expected<std::string, http::Failure>& r) {
  if (r) return "(body) " + *r;
  if (auto* refused = std::get_if<http::LocalAddrRefused>(&r.error())) return refused->addr.text();
  return "(error) " + std::get<std::string>(r.error());
}

std::string error_of(const std::expected<std::string, http::Failure>& r) {
  if (r) return "(body) " + *r;
  if (auto* text = std::get_if<std::string>(&r.error())) return *text;
  return "(refused) " + std::get<http::LocalAddrRefused>(r.error()).message();
}

// A PNG of a few KiB (noise does not compress), zero bytes included.
std::string make_png() {
  auto be32 = [](std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  const int w = 48, h = 48;
  std::string raw;
  std::uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < w * 3; ++x) {
      seed = seed * 1103515245u + 12345u;
      raw.push_back(static_cast<char>(seed >> 24));
    }
  }
  uLongf len = compressBound(raw.size());
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(len);
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

TEST(IsPublicAddr, RangesAndEmbeddedIpv4) {
  struct Case {
    const char* addr;
    bool public_;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", true},           {"0.1.2.3", false},          {"10.255.0.1", false},
      {"100.63.255.255", true},    {"100.64.0.0", false},       {"100.127.255.255", false},
      {"100.128.0.0", true},       {"127.0.0.1", false},        {"169.254.1.1", false},
      {"172.15.0.1", true},        {"172.16.0.1", false},       {"172.31.255.255", false},
      {"172.32.0.1", true},        {"192.0.0.200", false},      {"192.0.1.1", true},
      {"192.0.2.1", false},        {"192.168.1.1", false},      {"198.17.0.1", true},
      {"198.18.0.1", false},       {"198.19.255.255", false},   {"198.20.0.1", true},
      {"198.51.100.7", false},     {"203.0.113.9", false},      {"223.255.255.255", true},
      {"224.0.0.1", false},        {"255.255.255.255", false},  {"::", false},
      {"::1", false},              {"::ffff:8.8.8.8", true},    {"::ffff:127.0.0.1", false},
      {"::8.8.8.8", true},         {"64:ff9b::a00:1", false},   {"64:ff9b::808:808", true},
      {"2002:c0a8:101::1", false}, {"2002:808:808::1", true},   {"2001:db8::1", false},
      {"2001:1ff:ffff::1", false}, {"2001:200::1", true},       {"fe80::1", false},
      {"fc00::1", false},          {"ff02::1", false},          {"2606:4700::1111", true},
      {"4000::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto parsed = IpAddr::parse(c.addr);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(http::is_public_addr(*parsed), c.public_);
  }
}

TEST(HttpUrls, HostAndRedactedForms) {
  struct Case {
    std::string url;
    std::string host;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a", "example.com", "https://example.com/a"},
      {"HTTP://Example.com/x", "Example.com", "HTTP://Example.com/x"},
      {"ftp://files.example.com/pub/x.txt", "files.example.com", "ftp://files.example.com/pub/x.txt"},
      {"http://user:password@example.com:8080/p", "example.com", "http://***@example.com:8080/p"},
      {"https://api.example.com/v1?key=s3cret&q=two%20words&flag", "api.example.com",
       "https://api.example.com/v1?key=***&q=***&***"},
      {"https://example.com/page#access_token=abc", "example.com", "https://example.com/page"},
      {"http://[::1]:9/x", "[::1]", "http://[::1]:9/x"},
      {"not a url", "invalid URL", "not a url"},
      {"http://exa mple.com/?token=1", "invalid URL", "invalid URL"},
      {"http ://user:pw@host", "invalid URL", "invalid URL"},
      {"mailto:someone", "invalid URL", "mailto:someone"},
      {"ftp://127.0.0.1/x;SECRET9", "127.0.0.1", "ftp://127.0.0.1/x;***"},
      {"ftp://h/pub;type=a/file.txt;key=s3cret;plain", "h", "ftp://h/pub;type=***/file.txt;key=***;***"},
      {"https://h/a;b=1?q=2", "h", "https://h/a;b=***?q=***"},
      {"http://exa mple.com/x;SECRET", "invalid URL", "invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http::host_of(c.url), c.host);
    EXPECT_EQ(http::redact_url(c.url), c.shown);
  }
  EXPECT_EQ(http::status_text(301), "301 Moved Permanently");
  EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
}

TEST(LocalGate, VetsEveryAddressInOrder) {
  auto fixed = [](std::vector<IpAddr> addrs) {
    http::TestHooks hooks;
    hooks.resolver = [addrs](const std::string&) { return std::expected<std::vector<IpAddr>, std::string>(addrs); };
    return hooks;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct Case {
    std::vector<IpAddr> addrs;
    bool allow_local;
    std::string refused;  // empty: passes
  };
  const std::vector<Case> cases = {
      {{ip("::ffff:8.8.8.8"), ip("2001:200::1")}, false, ""},
      {{ip("8.8.8.8"), ip("10.0.0.1")}, false, "10.0.0.1"},
      {{ip("10.0.0.1"), ip("8.8.8.8")}, false, "10.0.0.1"},
      {{ip("8.8.8.8"), ip("::1"), ip("10.0.0.1")}, false, "::1"},
      {{ip("10.0.0.1"), ip("127.0.0.1")}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused + (c.allow_local ? " local" : ""));
    http::LocalGate gate{c.allow_local, fixed(c.addrs)};
    auto r = gate.resolve("mixed.example", "mixed.example", deadline);
    if (c.refused.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.addrs);
    } else {
      ASSERT_FALSE(r);
      auto* refused = std::get_if<http::LocalAddrRefused>(&r.error());
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->addr.text(), c.refused);
      EXPECT_EQ(refused->message(), "host \"mixed.example\" resolves to the local/private address " + c.refused);
    }
  }
  // An answer that comes after the deadline is dropped; the call does not wait for it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  http::TestHooks slow;
  slow.resolver = [release](const std::string&) -> std::expected<std::vector<IpAddr>, std::string> {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::vector<IpAddr>{IpAddr::v4(8, 8, 8, 8)};
  };
  http::LocalGate gate{false, slow};
  auto late = gate.resolve("slow.example", "slow.example", std::chrono::steady_clock::now());
  release->store(true);
  ASSERT_FALSE(late);
  EXPECT_EQ(std::get<std::string>(late.error()), "resolving slow.example timed out");
}

TEST(HttpGet, NumericHostFormsAreRefusedBeforeAnyConnection) {
  struct Case {
    const char* url;
    const char* addr;
  };
  const std::vector<Case> cases = {
      {"http://2130706433/", "127.0.0.1"},     {"http://0x7f.1/", "127.0.0.1"},
      {"http://127.1/", "127.0.0.1"},          {"http://0/", "0.0.0.0"},
      {"http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1"}, {"http://[::ffff:7f00:1]/", "::ffff:127.0.0.1"},
      {"http://127.0.0.1:1/", "127.0.0.1"},    {"https://[::1]:1/", "::1"},
  };
  http::TestHooks hooks;
  std::atomic<int> lookups = 0;
  hooks.resolver = [&](const std::string& host) -> std::expected<std::vector<IpAddr>, std::string> {
    ++lookups;
    auto literal = IpAddr::parse(host);
    if (!literal) return std::unexpected("not a literal: " + host);
    return std::vector<IpAddr>{*literal};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(refusal_addr(http::get(c.url, false, hooks)), c.addr);
  }
  EXPECT_EQ(lookups, static_cast<int>(cases.size()));  // every host reached the gate as a literal
}

// "localhost" and the names under it are this machine: answered in the gate
// as loopback and never asked of a resolver, so a lookup cannot leave the
// machine, and refused like 127.0.0.1 without "network:local".
TEST(LocalGate, LoopbackNamesNeverReachTheResolver) {
  HttpServer server;
  server.route("/small", HttpResponse::text("hello"));
  std::vector<std::string> asked;
  std::mutex asked_lock;
  http::TestHooks hooks;
  hooks.resolver = [&](const std::string& host) -> std::expected<std::vector<IpAddr>, std::string> {
    std::lock_guard guard(asked_lock);
    asked.push_back(host);
    return std::unexpected("asked: " + host);
  };
  const std::string port = std::to_string(server.port());
  for (const char* name : {"localhost", "localhost.", "foo.localhost", "foo.localhost.", "A.B.LocalHost"}) {
    SCOPED_TRACE(name);
    const std::string url = "http://" + std::string(name) + ":" + port + "/small";
    auto refused = http::get(url, false, hooks);
    EXPECT_EQ(error_of(refused),
              "(refused) host \"" + http::host_of(url) + "\" resolves to the local/private address 127.0.0.1");
    EXPECT_EQ(error_of(http::get(url, true, hooks)), "(body) hello");
  }
  EXPECT_EQ(server.hits("/small"), 5u);
  // Names that only look alike are ordinary names.
  for (const char* name : {"notlocalhost", "localhost.example", "localhostx."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(http::is_loopback_name(name));
    EXPECT_EQ(error_of(http::get("http://" + std::string(name) + "/", false, hooks)), "asked: " + std::string(name));
  }
  std::lock_guard guard(asked_lock);
  EXPECT_EQ(asked, (std::vector<std::string>{"notlocalhost", "localhost.example", "localhostx."}));
}

class HttpGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/small", HttpResponse::text("hello"));
    server.route("/empty", HttpResponse::text("", 204));
    server.route("/moved", HttpResponse::redirect(server.url("/target")));
    HttpResponse moved_big = HttpResponse::redirect(server.url("/target"));
    moved_big.body = std::string(2 * http::kBodyLimit, 'r');
    server.route("/moved-big", moved_big);
    server.route("/target", HttpResponse::text("never"));
    server.route("/gz", HttpResponse::gzipped("decoded text"));
    server.route("/bomb", HttpResponse::gzipped(std::string(4u << 20, '\0'), "application/octet-stream"));
    HttpResponse broken = HttpResponse::gzipped(std::string(1000, 'x'));
    broken.body[10] = '\xff';  // the first deflate block: a reserved block type
    server.route("/broken-gz", broken);
    server.route("/exact", HttpResponse::text(std::string(http::kBodyLimit, 'a')));
    server.route("/over", HttpResponse::text(std::string(http::kBodyLimit + 1, 'a')));
    HttpResponse slow = HttpResponse::text(std::string(400, 's'));
    slow.trickle = HttpResponse::Trickle{1, std::chrono::milliseconds(50)};
    server.route("/trickle", slow);
    server.route("/png", HttpResponse::text(png, 200, "image/png"));
  }

  HttpServer server;
  std::string png = make_png();
};

TEST_F(HttpGetTest, AnswersThroughLua) {
  ApiMachine m(manifest(kLocal));
  struct Case {
    std::string path;
    std::string result;  // the Lua value's tostring
    std::string error;   // the logged error; empty: no warning
  };
  const std::vector<Case> cases = {
      {"/small", "hello", ""},
      {"/empty", "", ""},
      {"/gz", "decoded text", ""},
      {"/moved", "nil", "status 301 Moved Permanently"},
      {"/moved-big", "nil", "status 301 Moved Permanently"},  // the status first, never the body's size
      {"/nowhere", "nil", "The requested URL returned error: 404"},
      {"/bomb", "nil", "response body exceeds 1048576 bytes"},
      {"/over", "nil", "response body exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    log::Capture capture;
    EXPECT_EQ(m.eval("return tarvell.http.get('" + server.url(c.path) + "')"), c.result);
    auto warnings = capture.find("tarvell.http.get failed");
    if (c.error.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].field("error")->value, c.error);
      EXPECT_EQ(warnings[0].field("host")->value, "127.0.0.1");
    }
    auto alerts = m.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], (domain::PluginAlert{"demo", domain::alert::Http{"127.0.0.1"}}));
  }
  EXPECT_EQ(server.hits("/target"), 0u);
  EXPECT_EQ(m.eval("return #tarvell.http.get('" + server.url("/exact") + "')"), "1048576");
  log::Capture capture;
  EXPECT_EQ(m.eval("return tarvell.http.get('" + server.url("/broken-gz") + "')"), "nil");
  EXPECT_EQ(capture.find("tarvell.http.get failed").size(), 1u);

  // Every request offers gzip and names the client.
  for (const HttpRequest& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_NE(r.header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
    EXPECT_EQ(r.header("User-Agent").value_or("").rfind("tarvell/", 0), 0u);
  }
}

TEST_F(HttpGetTest, BinaryBodiesArriveWholeAndMakeImages) {
  ApiMachine m(manifest(kLocal));
  ASSERT_GT(png.size(), 4000u);
  ASSERT_NE(png.find('\0'), std::string::npos);
  std::string body;
  widget_deser::WidgetBudget budget;
  std::expected<std::pair<domain::PluginWidget, widget_deser::CallbackMap>, std::string> converted;
  auto done = protected_call(m.L(), [&](lua_State* L) {
    auto ran = run_text(L, "body = tarvell.http.get('" + server.url("/png") + "') img = tarvell.image({data = body})",
                        "test");
    if (!ran) throw std::runtime_error(ran.error());
    lua_getglobal(L, "body");
    std::size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    if (s) body.assign(s, len);
    lua_getglobal(L, "img");
    converted = widget_deser::convert(L, "demo", -1, budget);
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(body, png);
  if (converted) widget_deser::release(m.L(), converted->second);
  ASSERT_TRUE(converted) << converted.error();
  auto* image = std::get_if<domain::widget::Image>(&converted->first.kind);
  ASSERT_NE(image, nullptr);
  auto* bytes = std::get_if<domain::ImageBytes>(&image->image);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), png);
}

TEST_F(HttpGetTest, SchemesAndUrlsThatNeverGoOut) {
  ApiMachine m(manifest(kLocal));
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string host;   // in the alert and the log
    std::string error;  // logged
  };
  const std::vector<Case> cases = {
      {"HTTP://127.0.0.1:" + port + "/small", "127.0.0.1", "unsupported URL scheme: HTTP://127.0.0.1:" + port + "/small"},
      {"ftp://files.example.com/pub/x.txt", "files.example.com", "unsupported URL scheme: ftp://files.example.com/pub/x.txt"},
      {"ftp://user:password@files.example.com:21/x?token=abc#f", "files.example.com",
       "unsupported URL scheme: ftp://***@files.example.com:21/x?token=***"},
      {"http://with spaces/x", "invalid URL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    log::Capture capture;
    EXPECT_EQ(m.eval("return tarvell.http.get('" + c.url + "')"), "nil");
    auto warnings = capture.find("tarvell.http.get failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("host")->value, c.host);
    if (!c.error.empty()) {
      EXPECT_EQ(warnings[0].field("error")->value, c.error);
    }
    auto alerts = m.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].kind, domain::AlertKind(domain::alert::Http{c.host}));
  }
  EXPECT_EQ(server.requests().size(), 0u);

  // User information and a port: the bare host in the alert, no secret in any log line.
  log::Capture capture;
  EXPECT_EQ(m.eval("return tarvell.http.get('http://user:password@127.0.0.1:" + port + "/nowhere?key=s3cret')"),
            "nil");
  EXPECT_EQ(m.alerts()[0].kind, domain::AlertKind(domain::alert::Http{"127.0.0.1"}));
  ASSERT_FALSE(capture.events().empty());
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find("password"), std::string::npos) << e.message;
    for (const auto& f : e.fields) {
      EXPECT_EQ(f.value.find("password"), std::string::npos) << f.value;
      EXPECT_EQ(f.value.find("s3cret"), std::string::npos) << f.value;
    }
  }
  EXPECT_EQ(server.requests().at(0).header("Authorization").has_value(), true);  // it did go to the server
}

TEST_F(HttpGetTest, LocalAddressesNeedNetworkLocal) {
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/small";
  ApiMachine plain(manifest("\"network\""));
  std::string error = plain.error_of("return tarvell.http.get('" + url + "')");
  const std::string head = "tarvell.http.get denied: host \"localhost\" resolves to the local/private address ";
  const std::string tail =
      "; add `permissions = [\"network:local\"]` to manifest.toml if this plugin is meant to reach local services";
  ASSERT_EQ(error.rfind(head, 0), 0u) << error;
  std::string addr = error.substr(head.size(), error.size() - head.size() - tail.size());
  EXPECT_TRUE(addr == "127.0.0.1" || addr == "::1") << addr;
  EXPECT_EQ(error.substr(error.size() - tail.size()), tail);
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(plain.alerts().size(), 1u);  // announced all the same

  ApiMachine local(manifest(kLocal));
  EXPECT_EQ(local.eval("return tarvell.http.get('" + url + "')"), "hello");
  EXPECT_EQ(server.hits("/small"), 1u);
}

TEST_F(HttpGetTest, ThePinDecidesWhereCurlConnects) {
  HttpServer second({.address = "127.0.0.2"});
  second.route("/who", HttpResponse::text("second"));
  http::TestHooks to_second;
  to_second.resolver = [](const std::string& host) -> std::expected<std::vector<IpAddr>, std::string> {
    if (host != "pinned.example") return std::unexpected("unexpected lookup of " + host);
    return std::vector<IpAddr>{IpAddr::v4(127, 0, 0, 2)};
  };
  auto r = http::get("http://pinned.example:" + std::to_string(second.port()) + "/who", true, to_second);
  EXPECT_EQ(error_of(r), "(body) second");

  // Unpinned, curl reads the address from the URL by itself; the socket
  // check refuses whatever it would connect to, though the gate was told a
  // public address. (A loopback name never gets that far: the gate answers
  // it itself.)
  http::TestHooks unpinned;
  unpinned.resolver = [](const std::string&) -> std::expected<std::vector<IpAddr>, std::string> {
    return std::vector<IpAddr>{IpAddr::v4(8, 8, 8, 8)};
  };
  unpinned.skip_pin = true;
  auto refused = http::get("http://127.0.0.1:" + std::to_string(server.port()) + "/small", false, unpinned);
  std::string addr = refusal_addr(refused);
  EXPECT_TRUE(addr == "127.0.0.1" || addr == "::1") << addr;
  EXPECT_EQ(server.requests().size(), 0u);
  // The same rule, replaced, lets it through at the socket as well.
  unpinned.address_rule = [](const IpAddr&) { return true; };
  EXPECT_EQ(error_of(http::get("http://127.0.0.1:" + std::to_string(server.port()) + "/small", false, unpinned)),
            "(body) hello");
}

TEST_F(HttpGetTest, ProxiesFromTheEnvironmentAreIgnored) {
  HttpServer proxy;
  proxy.route("/", HttpResponse::text("proxied"));
  const std::string via = proxy.origin();
  ScopedEnv a("http_proxy", via.c_str());
  ScopedEnv b("https_proxy", via.c_str());
  ScopedEnv c("ALL_PROXY", via.c_str());
  ScopedEnv d("HTTP_PROXY", via.c_str());
  ScopedEnv e("no_proxy", nullptr);
  ScopedEnv f("NO_PROXY", nullptr);
  EXPECT_EQ(error_of(http::get(server.url("/small"), true)), "(body) hello");
  EXPECT_EQ(proxy.connections(), 0u);
  EXPECT_EQ(server.hits("/small"), 1u);
}

TEST_F(HttpGetTest, SelfSignedCertificatesAreRefused) {
  HttpServer tls({.tls = true});
  tls.route("/small", HttpResponse::text("secret"));
  ApiMachine m(manifest(kLocal));
  log::Capture capture;
  EXPECT_EQ(m.eval("return tarvell.http.get('" + tls.url("/small") + "')"), "nil");
  auto warnings = capture.find("tarvell.http.get failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].field("error")->value.find("certificate"), std::string::npos)
      << warnings[0].field("error")->value;
  EXPECT_EQ(tls.hits("/small"), 0u);
}

TEST_F(HttpGetTest, ABodyTricklingPastTheDeadlineTimesOut) {
  ApiMachine m(manifest(kLocal));
  log::Capture capture;
  EXPECT_EQ(m.eval("return tarvell.http.get('" + server.url("/trickle") + "')"), "nil");
  auto warnings = capture.find("tarvell.http.get failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].field("error")->value.find("timed out"), std::string::npos)
      << warnings[0].field("error")->value;
}

}  // namespace
}  // namespace tarvell::plugins
