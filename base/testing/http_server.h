#pragma once
// An HTTP/1.1 server for tests, inside the test process: one accept thread on
// a loopback address (127.0.0.1 by default, 127.0.0.2 or ::1 when asked) and
// an ephemeral port, plain or TLS with a self-signed certificate made at
// start. Each connection carries one request (the answer says
// "Connection: close") and runs on a thread of its own, so a trickling answer
// never holds up another request. Every request that was read is logged.
//
// Routes are registered by the test; a path without a route answers 404.
// Handlers run on the connection threads: what they capture must be safe to
// touch from there. The destructor stops the server: it wakes every blocked
// accept, read and trickle and joins all threads.
//
// Linked only by test programs (CMake target tarvell_test_http).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarvell::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;   // "GET"
  std::string target;   // as sent: "/path?query"
  std::string path;     // the target without its query
  std::string query;    // after "?", empty when none
  HttpHeaders headers;  // in the order received, names as sent
  std::string body;     // read by Content-Length, at most 16 MiB

  // The first header of this name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string reason;   // empty: the standard phrase of `status`
  HttpHeaders headers;  // Content-Length and Connection are added unless given
  std::string body;

  // Sends the body `chunk` bytes at a time with `every` between chunks (after
  // the headers, which go out at once), until the body is sent, the client
  // goes away or the server stops.
  struct Trickle {
    std::size_t chunk = 1;
    std::chrono::milliseconds every{100};
  };
  std::optional<Trickle> trickle;
  // Sends only this many bytes of the body, then closes the connection, while
  // Content-Length still announces the whole body (a cut-off download).
  std::optional<std::size_t> cut_after;

  static HttpResponse text(std::string body, int status = 200,
                           std::string content_type = "text/plain");
  // 3xx with a Location header.
  static HttpResponse redirect(std::string location, int status = 301);
  // The body gzip-compressed, with Content-Encoding: gzip.
  static HttpResponse gzipped(std::string_view body, std::string content_type = "text/plain");
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A gzip stream (RFC 1952) of `data`.
std::string gzip(std::string_view data);
// The standard reason phrase of a status code, or "Unknown".
std::string_view reason_phrase(int status);

class HttpServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // a numeric loopback address
    bool tls = false;
    // 0: an ephemeral port. A fixed one lets a test stop a server and start
    // it again where its clients still point.
    std::uint16_t port = 0;
  };

  // Binds and starts serving; throws std::runtime_error when it cannot.
  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Registers (or replaces) the handler for a path (exact match, query ignored).
  void route(std::string path, HttpHandler handler);
  void route(std::string path, HttpResponse fixed);

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return options_.address; }
  // "http://127.0.0.1:PORT" (an IPv6 address in brackets), https with TLS.
  std::string origin() const;
  // origin() + path; `path` starts with "/".
  std::string url(std::string_view path) const;
  // The self-signed certificate of a TLS server, in PEM (empty without TLS).
  const std::string& certificate_pem() const { return cert_pem_; }

  // Every request read so far, in order of arrival.
  std::vector<HttpRequest> requests() const;
  // How many logged requests asked for `path`.
  std::size_t hits(std::string_view path) const;
  // Connections accepted so far, including those that never sent a request
  // (a refused TLS handshake, for one).
  std::size_t connections() const;
  // Waits until `ready` holds for the request log or the timeout passes;
  // gives its last answer.
  bool wait_until(const std::function<bool(const std::vector<HttpRequest>&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd);

  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string cert_pem_;
  std::unique_ptr<Tls> tls_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // log changes and stop
  bool stop_ = false;
  std::map<std::string, HttpHandler, std::less<>> routes_;
  std::vector<HttpRequest> log_;
  std::size_t connections_ = 0;
  std::vector<int> open_fds_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // finished ones are joined as new ones start
  std::thread acceptor_;
};

}  // namespace tarvell::testing
