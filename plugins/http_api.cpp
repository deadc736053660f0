#include "plugins/http_api.h"

#include "base/curl_lib.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/log_limit.h"
#include "base/text.h"
#include "plugins/deadline.h"
#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"
#include "plugins/manifest.h"

namespace tarvell::plugins::http {

namespace {

constexpr std::string_view kLogTarget = "tarvell_plugins::http";

// ---- addresses ------------------------------------------------------------------

bool v4_public(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && (b & 0xc0) == 64) return false;  // 100.64.0.0/10
  if (a == 169 && b == 254) return false;
  if (a == 172 && (b & 0xf0) == 16) return false;  // 172.16.0.0/12
  if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
  if (a == 192 && b == 168) return false;
  if (a == 198 && (b & 0xfe) == 18) return false;  // 198.18.0.0/15
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

IpAddr from_sockaddr(const sockaddr* sa) {
  IpAddr ip;
  if (sa->sa_family == AF_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  } else {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  }
  return ip;
}

// ---- curl's URL handle ---------------------------------------------------------

struct UrlDeleter {
  void operator()(CURLU* u) const { curl::url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// CURLU_NON_SUPPORT_SCHEME lets an ftp URL name its host too.
Url parse_url(std::string_view text, CURLUcode* rc = nullptr) {
  Url url(curl::url());
  if (!url) return nullptr;
  std::string s(text);
  CURLUcode r = curl::url_set(url.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc) *rc = r;
  if (r != CURLUE_OK) return nullptr;
  return url;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl::url_get(url, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl::free(out);
  return s;
}

// ---- the lookup ------------------------------------------------------------------

using Lookup = std::expected<std::vector<IpAddr>, std::string>;

Lookup system_lookup(const std::string& host) {
  if (auto literal = IpAddr::parse(host)) return std::vector<IpAddr>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return std::unexpected(fmt::format("could not resolve host {}: {}", host, gai_strerror(rc)));
  std::vector<IpAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    IpAddr ip = from_sockaddr(ai->ai_addr);
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  if (out.empty()) return std::unexpected(fmt::format("could not resolve host {}: no addresses", host));
  return out;
}

struct TestResolverSlot {
  std::mutex lock;
  Resolver resolver;
};

TestResolverSlot& test_resolver_slot() {
  static TestResolverSlot* slot = new TestResolverSlot();  // never destroyed: lookups may outlive a test
  return *slot;
}

Resolver test_resolver() {
  auto& slot = test_resolver_slot();
  std::lock_guard guard(slot.lock);
  return slot.resolver;
}

// Resolves on a short-lived thread that owns its result; a late answer is
// dropped there and never touches the caller's memory.
Lookup lookup_until(const std::string& host, const TestHooks& hooks, std::chrono::steady_clock::time_point deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Lookup> result;
  };
  auto shared = std::make_shared<Shared>();
  auto resolver = hooks.resolver ? hooks.resolver : test_resolver();
  try {
    std::thread([shared, host, resolver = std::move(resolver)] {
      Lookup r = resolver ? resolver(host) : system_lookup(host);
      std::lock_guard lock(shared->mu);
      shared->result = std::move(r);
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("could not start the lookup: {}", e.what()));
  }
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_until(lock, deadline, [&] { return shared->result.has_value(); }))
    return std::unexpected(fmt::format("resolving {} timed out", host));
  return std::move(*shared->result);
}

// ---- one request ------------------------------------------------------------------

struct Call {
  std::string host;  // host_of the URL, for refusals
  const LocalGate* gate = nullptr;
  CURL* easy = nullptr;
  std::optional<LocalAddrRefused> refused;  // by the socket check
  std::optional<long> bad_status;           // found before any body byte was kept
  std::string body;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  std::size_t n = size * count;
  if (call->body.empty() && !call->bad_status) {
    // A status outside 2xx fails the call whatever follows: its body is
    // never downloaded, so a large one cannot hide the status.
    long status = 0;
    curl::easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      call->bad_status = status;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  std::size_t room = kBodyLimit + 1 - call->body.size();
  call->body.append(data, std::min(n, room));
  if (call->body.size() > kBodyLimit) {
    call->too_large = true;
    return CURL_WRITEFUNC_ERROR;  // stops the transfer: the rest is never downloaded
  }
  return n;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* call = static_cast<Call*>(user);
  if (address->family == AF_INET || address->family == AF_INET6) {
    IpAddr ip = from_sockaddr(&address->addr);
    if (!call->gate->allows(ip)) {
      if (!call->refused) call->refused = LocalAddrRefused{call->host, ip};
      return CURL_SOCKET_BAD;
    }
  } else if (!call->gate->allow_local) {
    return CURL_SOCKET_BAD;  // a unix socket is never public
  }
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl::easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl::slist_free_all(l); }
};

}  // namespace

// ---- public pieces ------------------------------------------------------------------

ScopedTestResolver::ScopedTestResolver(Resolver resolver) {
  auto& slot = test_resolver_slot();
  std::lock_guard guard(slot.lock);
  previous_ = std::exchange(slot.resolver, std::move(resolver));
}

ScopedTestResolver::~ScopedTestResolver() {
  auto& slot = test_resolver_slot();
  std::lock_guard guard(slot.lock);
  slot.resolver = std::move(previous_);
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  IpAddr ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool is_public_addr(const IpAddr& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return v4_public(b[0], b[1], b[2]);
  auto seg = [&](int i) { return static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]); };
  bool five_zero = seg(0) == 0 && seg(1) == 0 && seg(2) == 0 && seg(3) == 0 && seg(4) == 0;
  if (five_zero && (seg(5) == 0 || seg(5) == 0xffff)) return v4_public(b[12], b[13], b[14]);
  if (seg(0) == 0x64 && seg(1) == 0xff9b && seg(2) == 0 && seg(3) == 0 && seg(4) == 0 && seg(5) == 0)
    return v4_public(b[12], b[13], b[14]);
  if (seg(0) == 0x2002) return v4_public(b[2], b[3], b[4]);
  if (seg(0) == 0x2001) return !(seg(1) < 0x0200 || seg(1) == 0x0db8);
  return (b[0] & 0xe0) == 0x20;
}

std::string LocalAddrRefused::message() const {
  return fmt::format("host {} resolves to the local/private address {}", quote_text(host), addr.text());
}

std::string host_of(std::string_view text) {
  Url url = parse_url(text);
  if (!url) return "invalid URL";
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return "invalid URL";
  return *host;
}

namespace {

// "a=1&b&c=2" as "a=***&***&c=***": names stay; a bare item may itself be a
// token, so it goes too.
std::string redact_items(std::string_view items, char separator) {
  std::string out;
  for (bool first = true;; first = false) {
    auto end = items.find(separator);
    std::string_view item = items.substr(0, end);
    if (!first) out += separator;
    auto eq = item.find('=');
    if (eq != std::string_view::npos) {
      out += std::string(item.substr(0, eq)) + "=***";
    } else if (!item.empty()) {
      out += "***";
    }
    if (end == std::string_view::npos) break;
    items = items.substr(end + 1);
  }
  return out;
}

}  // namespace

std::string redact_url(std::string_view text) {
  Url url = parse_url(text);
  if (!url) {
    return text.find_first_of("@?;") == std::string_view::npos ? std::string(text) : std::string("invalid URL");
  }
  bool user = url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD) ||
              url_part(url.get(), CURLUPART_OPTIONS);
  auto query = url_part(url.get(), CURLUPART_QUERY);
  bool fragment = url_part(url.get(), CURLUPART_FRAGMENT).has_value();
  auto path = url_part(url.get(), CURLUPART_PATH);
  bool params = path && path->find(';') != std::string::npos;
  if (!user && !query && !fragment && !params) return std::string(text);
  if (user) {
    curl::url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl::url_set(url.get(), CURLUPART_OPTIONS, nullptr, 0);
    curl::url_set(url.get(), CURLUPART_USER, "***", 0);
  }
  if (query) {
    std::string out = redact_items(*query, '&');
    curl::url_set(url.get(), CURLUPART_QUERY, out.c_str(), 0);
  }
  if (params) {
    // Each segment keeps its name; its parameters go as query items do.
    std::string out;
    std::string_view rest = *path;
    for (bool first = true;; first = false) {
      auto slash = rest.find('/');
      std::string_view segment = rest.substr(0, slash);
      if (!first) out += '/';
      auto semi = segment.find(';');
      out += segment.substr(0, semi);
      if (semi != std::string_view::npos) out += ";" + redact_items(segment.substr(semi + 1), ';');
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    curl::url_set(url.get(), CURLUPART_PATH, out.c_str(), 0);
  }
  curl::url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto whole = url_part(url.get(), CURLUPART_URL);
  return whole ? *whole : std::string("invalid URL");
}

std::string status_text(long code) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [c, phrase] : kPhrases)
    if (c == code) return fmt::format("{} {}", code, phrase);
  return fmt::format("{} <unknown status code>", code);
}

bool LocalGate::allows(const IpAddr& ip) const {
  return allow_local || (hooks.address_rule ? hooks.address_rule(ip) : is_public_addr(ip));
}

bool is_loopback_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kName = "localhost";
  if (host.size() < kName.size()) return false;
  std::string_view tail = host.substr(host.size() - kName.size());
  for (std::size_t i = 0; i < kName.size(); ++i) {
    char c = tail[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kName[i]) return false;
  }
  return host.size() == kName.size() || (host.size() > kName.size() + 1 && host[host.size() - kName.size() - 1] == '.');
}

std::expected<std::vector<IpAddr>, Failure> LocalGate::resolve(const std::string& host, const std::string& shown,
                                                               std::chrono::steady_clock::time_point deadline) const {
  Lookup addrs = is_loopback_name(host) ? Lookup(std::vector<IpAddr>{IpAddr::v4(127, 0, 0, 1), *IpAddr::parse("::1")})
                                        : lookup_until(host, hooks, deadline);
  if (!addrs) return std::unexpected(Failure(addrs.error()));
  for (const IpAddr& ip : *addrs)
    if (!allows(ip)) return std::unexpected(Failure(LocalAddrRefused{shown, ip}));
  return std::move(*addrs);
}

std::expected<std::string, Failure> get(std::string_view text, bool allow_local, const TestHooks& hooks) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  if (!text.starts_with("https://") && !text.starts_with("http://"))
    return std::unexpected(Failure(fmt::format("unsupported URL scheme: {}", redact_url(text))));
  if (auto lib = curl::ready(); !lib) return std::unexpected(Failure(lib.error()));

  CURLUcode urc = CURLUE_OK;
  Url url = parse_url(text, &urc);
  if (!url) return std::unexpected(Failure(std::string(curl::url_strerror(urc))));
  const LocalGate gate{allow_local, hooks};
  Call call;
  call.host = host_of(text);
  call.gate = &gate;

  // The name in the form curl connects to: punycode for an international one.
  auto host = url_part(url.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host) host = url_part(url.get(), CURLUPART_HOST);
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port) return std::unexpected(Failure(std::string("URL has no host")));
  const bool literal = IpAddr::parse(*host).has_value();
  std::string bare = *host;
  if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);

  auto addrs = gate.resolve(bare, call.host, deadline);
  if (!addrs) return std::unexpected(std::move(addrs.error()));

  std::unique_ptr<curl_slist, ListDeleter> pin;  // outlives the handle that reads it
  std::unique_ptr<CURL, EasyDeleter> easy(curl::easy_init());
  if (!easy) return std::unexpected(Failure(std::string("could not create an HTTP client")));
  CURL* c = easy.get();
  call.easy = c;
  if (!literal && !hooks.skip_pin) {
    // Pinned, so curl never asks again: a second answer could differ.
    std::string entry = bare + ":" + *port + ":";
    for (std::size_t i = 0; i < addrs->size(); ++i) {
      const IpAddr& ip = (*addrs)[i];
      entry += (i ? "," : "") + (ip.v6 ? "[" + ip.text() + "]" : ip.text());
    }
    pin.reset(curl::slist_append(nullptr, entry.c_str()));
    curl::easy_setopt(c, CURLOPT_RESOLVE, pin.get());
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::unexpected(Failure(std::string("Operation timed out during name lookup")));

  char errbuf[CURL_ERROR_SIZE] = {};
  curl::easy_setopt(c, CURLOPT_CURLU, url.get());
  curl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl::easy_setopt(c, CURLOPT_PROXY, "");
  curl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl::easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl::easy_setopt(c, CURLOPT_USERAGENT, "tarvell/" TARVELL_VERSION);
  curl::easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl::easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl::easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl::easy_setopt(c, CURLOPT_OPENSOCKETDATA, &call);
  curl::easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl::easy_setopt(c, CURLOPT_WRITEDATA, &call);
  CURLcode rc = curl::easy_perform(c);

  if (call.refused) return std::unexpected(Failure(*call.refused));
  if (call.bad_status) return std::unexpected(Failure(fmt::format("status {}", status_text(*call.bad_status))));
  if (call.too_large) return std::unexpected(Failure(fmt::format("response body exceeds {} bytes", kBodyLimit)));
  if (rc != CURLE_OK) return std::unexpected(Failure(std::string(errbuf[0] ? errbuf : curl::easy_strerror(rc))));
  long status = 0;
  curl::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::unexpected(Failure(fmt::format("status {}", status_text(status))));
  return std::move(call.body);
}

// ---- the Lua function -------------------------------------------------------------

namespace {

struct GetBox {
  std::string plugin;
  domain::AlertSender alerts;
  bool allow_local = false;
};

int lua_get(lua_State* L) {
  auto& box = lua_args::upvalue_box<GetBox>(L);
  std::string url = lua_args::arg_text(L, 1);
  std::string host = host_of(url);
  // The alert queue keeps small texts: a plugin's giant host is cut there.
  box.alerts.send(domain::PluginAlert{box.plugin, domain::alert::Http{worker::alert_text(host)}});
  auto body = get(url, box.allow_local);
  if (body) {
    lua_pushlstring(L, body->data(), body->size());
    return 1;
  }
  if (auto* refused = std::get_if<LocalAddrRefused>(&body.error())) {
    raise(L, fmt::format("tarvell.http.get denied: {}; add `permissions = [\"network:local\"]` to manifest.toml "
                         "if this plugin is meant to reach local services",
                         refused->message()));
  }
  log::plugin_warn(box.plugin, kLogTarget, "tarvell.http.get failed",
                   {{"plugin", box.plugin}, {"host", host}, {"error", std::get<std::string>(body.error())}});
  lua_pushnil(L);
  return 1;
}

}  // namespace

void push_get(lua_State* L, std::string plugin, domain::AlertSender alerts, bool allow_local) {
  lua_args::push_box(L, GetBox{std::move(plugin), std::move(alerts), allow_local});
  lua_pushcclosure(L, &cfunction<lua_get>, 1);
}

}  // namespace tarvell::plugins::http
