#pragma once
// tarvell.http.get and the guard around it. One GET per call on a fresh
// libcurl handle, 3 s for everything, no redirects, no proxy, bodies up to
// 1 MiB (decoded). The address guard: the host is resolved once by us, every
// address is vetted and the vetted set is pinned, so curl never asks the
// resolver again; every socket curl opens is vetted once more. libcurl's URL
// parser is the only one: the host announced, the host vetted and the host
// connected to are one reading of the text.
//
// Runs on the calling plugin's worker thread and blocks it for the request.
#include <lua.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/alert.h"

namespace tarvell::plugins::http {

inline constexpr std::size_t kBodyLimit = 1048576;
inline constexpr std::chrono::milliseconds kDeadline{3000};

// An IPv4 or IPv6 address without port.
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  static std::optional<IpAddr> parse(std::string_view text);  // numeric forms only
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  std::string text() const;  // dotted decimal; compressed IPv6
  bool operator==(const IpAddr&) const = default;
};

// The address rule: false for private, loopback, link-local, shared,
// documentation, benchmarking, multicast and reserved space, IPv4 embedded in
// IPv6 judged as IPv4.
bool is_public_addr(const IpAddr& addr);

struct LocalAddrRefused {
  std::string host;  // as host_of gives it
  IpAddr addr;
  // "host {host:?} resolves to the local/private address {addr}"
  std::string message() const;
};

// The host of the URL's authority without user information or port, IPv6 in
// brackets; "invalid URL" when it does not parse or has no host.
std::string host_of(std::string_view url);

// The URL as log lines and error texts may show it: user information, each
// query value and each path parameter (";name=value" in a segment) replaced
// by "***", the fragment dropped; a URL with none of these exactly as
// passed; an unparseable text holding "@", "?" or ";" as "invalid URL".
std::string redact_url(std::string_view url);

// "301 Moved Permanently"; "<unknown status code>" after codes without a
// standard phrase.
std::string status_text(long code);

using Resolver = std::function<std::expected<std::vector<IpAddr>, std::string>(const std::string& host)>;

// Settings only C++ test code can reach: no Lua value, manifest, key or
// environment variable leads here.
struct TestHooks {
  // In place of the system resolver (getaddrinfo over both families).
  Resolver resolver;
  // In place of is_public_addr, for the gate and the socket check alike.
  std::function<bool(const IpAddr&)> address_rule;
  // Leaves the vetted addresses unpinned, so curl resolves by itself.
  bool skip_pin = false;
};

// While alive, every request of this process whose hooks bring no resolver
// of their own asks `resolver` in place of the system's, so that tests of
// whole plugins (through their workers) can answer or record every question.
// Only C++ test code makes one. Scopes nest; the innermost answers.
class ScopedTestResolver {
 public:
  explicit ScopedTestResolver(Resolver resolver);
  ~ScopedTestResolver();
  ScopedTestResolver(const ScopedTestResolver&) = delete;
  ScopedTestResolver& operator=(const ScopedTestResolver&) = delete;

 private:
  Resolver previous_;
};

// A failed request: the refusal that the Lua function raises, or the text it logs.
using Failure = std::variant<LocalAddrRefused, std::string>;

// Whether `host` is "localhost" or a name under it ("foo.localhost"), with or
// without the trailing dot, in any case: names that always mean this machine.
bool is_loopback_name(std::string_view host);

// The resolver guard. libcurl has no resolver hook, so the gate resolves the
// host itself, once (both families, in the resolver's order; an IP literal
// is itself), on a short-lived thread waited for only until `deadline`, and
// vets every address in order: the first refused one refuses the request.
// The loopback names are answered here, 127.0.0.1 then ::1, and never
// asked of any resolver: a lookup of them could leave the machine.
struct LocalGate {
  bool allow_local = false;
  TestHooks hooks;

  bool allows(const IpAddr& addr) const;
  // `host`: the name as curl connects to it (punycode, no brackets);
  // `shown`: the host_of text that a refusal names.
  std::expected<std::vector<IpAddr>, Failure> resolve(const std::string& host, const std::string& shown,
                                                      std::chrono::steady_clock::time_point deadline) const;
};

// One GET. The body, or why not.
std::expected<std::string, Failure> get(std::string_view url, bool allow_local, const TestHooks& hooks = {});

// Pushes tarvell.http.get for one plugin. Inside a protected call.
void push_get(lua_State* L, std::string plugin, domain::AlertSender alerts, bool allow_local);

}  // namespace tarvell::plugins::http
