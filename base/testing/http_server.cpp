/*
 * Serves canned or computed answers over sockets, with one thread accepting and one thread per
 * connection. accept_loop passes a socket to serve, which wraps it in a Conn, shakes hands when
 * TLS is on, parses one request, logs it, finds its route and writes the answer. Log, routes, open
 * sockets and the stop flag are shared under mu_, and cv_ announces new log entries and the stop.
 * Shutdown depends on order: flag and sockets first, then the acceptor, then the workers.
 */
#include "base/testing/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarvell::testing {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char, which bytes above 127 can
           // be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const HttpHeaders& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return iequals(kv.first, name); });
}

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Window bits of 15 plus 16 ask zlib for a gzip wrapper instead of its own format.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // Sized for the worst case, so a single deflate call with Z_FINISH can complete the stream;
  // anything but Z_STREAM_END is then an error.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

HttpResponse HttpResponse::text(std::string body, int status, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::redirect(std::string location, int status) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

HttpResponse HttpResponse::gzipped(std::string_view body, std::string content_type) {
  // The body is already compressed when serve measures it, so Content-Length counts the compressed
  // bytes.
  HttpResponse r = text(gzip(body), 200, std::move(content_type));
  r.headers.emplace_back("Content-Encoding", "gzip");
  return r;
}

// The TLS context with a fresh self-signed P-256 certificate for the loopback
// names, so no fixture file can ever expire.
struct HttpServer::Tls {
  SSL_CTX* ctx = nullptr;
  // Freeing a null context does nothing, so this also holds when make_context throws before it has
  // created one.
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// Creates a key and a certificate signed with it, puts both into a new context and returns the
// certificate as PEM for clients to trust. The context goes straight into the caller's pointer, so
// its owner frees it even if this throws later.
std::string make_context(SSL_CTX*& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed: " + openssl_error());
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a week ahead, which leaves room for a clock that is slightly off.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tarvell test server"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Clients match the host they dialled against this list, so an address the server is to be
  // reached at over TLS has to be in it.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(
          nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert, key, EVP_sha256());

  ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to certificate and key, so both can be freed below.
  bool ok = ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  std::string pem;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // Copied out because the data belongs to the BIO and goes away with it.
    pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("TLS context failed: " + openssl_error());
  return pem;
}

// One connection's byte stream, plain or TLS.
class Conn {
 public:
  // The descriptor is borrowed: serve closes it after this object is gone. A null `ctx` means
  // plain TCP.
  Conn(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd);
    }
  }
  ~Conn() {
    if (ssl_) {
      // The closing alert may only be sent on a session whose handshake completed.
      if (handshaken_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  // Must succeed before the first read or write; on a plain connection there is nothing to do.
  bool handshake() {
    if (!ssl_) return true;
    handshaken_ = SSL_accept(ssl_) == 1;
    return handshaken_;
  }
  // Returns the number of bytes read, or -1 for both an error and the end of the stream, so
  // callers cannot tell the two apart.
  long read(char* buf, std::size_t n) {
    if (ssl_) {
      // SSL_read takes an int, hence the cap on the length.
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      return r > 0 ? r : -1;
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? r : -1;
    }
  }
  // Loops because a send may take just part of the data; false means the peer is gone or the
  // socket was shut down.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long w;
      if (ssl_) {
        int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
        w = r > 0 ? r : -1;
      } else {
        ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        w = r;
      }
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
};

// Reads one request; nothing when the client sent none or something unreadable.
std::optional<HttpRequest> read_request(Conn& conn) {
  std::string buf;
  std::size_t head_end;
  char chunk[8192];
  // Searching the whole buffer again finds a blank line whose four bytes were split between two
  // reads.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked before reading, so the buffer may pass the limit by up to one chunk. Such a client
    // gets no answer, just a closed connection.
    if (buf.size() > kMaxHead) return std::nullopt;
    long n = conn.read(chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  // This and the views below point into `buf`, which must stay unchanged until the headers are
  // copied out.
  std::string_view head(buf.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  // The target lies between the first and last space. For "GET /a?k=v HTTP/1.1" they are at 3 and
  // 10, giving "/a?k=v"; a line with one space has both at the same place and is rejected.
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    auto colon = h.find(':');
    // A line without a colon is skipped and does not fail the request.
    if (colon == std::string_view::npos) continue;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
  // Reading the head may already have pulled in part of the body; it starts after the four bytes
  // of the blank line.
  req.body = buf.substr(head_end + 4);
  if (auto cl = req.header("Content-Length")) {
    // A value that is not a number parses as 0 and empties the body; one above the limit is cut to
    // it.
    std::size_t want = std::min<std::size_t>(std::strtoull(cl->c_str(), nullptr, 10), kMaxBody);
    while (req.body.size() < want) {
      long n = conn.read(chunk, sizeof chunk);
      // A client that stops early still yields a request, with the part of the body that came.
      if (n <= 0) break;
      req.body.append(chunk, static_cast<std::size_t>(n));
    }
    if (req.body.size() > want) req.body.resize(want);
  }
  return req;
}

}  // namespace

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : options_(std::move(options)) {
  addrinfo hints{};
  // Numeric addresses only, so no name lookup can slow down or fail a test.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(options_.address.c_str(), std::to_string(options_.port).c_str(), &hints, &res) != 0 || !res)
    throw std::runtime_error("test server: not a numeric address: " + options_.address);
  listen_fd_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets a restarted server take a fixed port again while old connections linger in
  // TIME_WAIT.
  bool ok = listen_fd_ >= 0 && ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(listen_fd_, res->ai_addr, res->ai_addrlen) == 0 && ::listen(listen_fd_, 64) == 0;
  freeaddrinfo(res);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // When port 0 was asked for, the kernel has chosen one by now, and this is how it is learned.
  if (ok) ok = ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len) == 0;
  if (!ok) {
    std::string err = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("test server: cannot listen on " + options_.address + ": " + err);
  }
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (options_.tls) {
    tls_ = std::make_unique<Tls>();
    cert_pem_ = make_context(tls_->ctx);
  }
  // Started last: the new thread and its workers read tls_ and the options without a lock, so
  // these must be complete.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    // accept_loop tests stop_ under this same lock, so a connection arriving now is either already
    // in open_fds_ and shut down here, or closed by the loop.
    std::lock_guard lock(mu_);
    stop_ = true;
    // Wakes the blocked accept and every blocked read or write.
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Ends trickle pauses. The lock is released by now because workers need it to finish, and
  // joining while holding it would deadlock.
  cv_.notify_all();
  acceptor_.join();
  // No new workers can appear once the acceptor has ended.
  for (auto& w : workers_) w.thread.join();
  ::close(listen_fd_);
}

void HttpServer::route(std::string path, HttpHandler handler) {
  std::lock_guard lock(mu_);
  // A request already being answered keeps the handler it copied; the new one applies to later
  // lookups.
  routes_[std::move(path)] = std::move(handler);
}

void HttpServer::route(std::string path, HttpResponse fixed) {
  route(std::move(path), [fixed = std::move(fixed)](const HttpRequest&) { return fixed; });
}

std::string HttpServer::origin() const {
  bool v6 = options_.address.find(':') != std::string::npos;
  return std::string(tls_ ? "https://" : "http://") + (v6 ? "[" + options_.address + "]" : options_.address) +
         ":" + std::to_string(port_);
}

std::string HttpServer::url(std::string_view path) const { return origin() + std::string(path); }

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::size_t HttpServer::hits(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const HttpRequest& r) { return r.path == path; }));
}

std::size_t HttpServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool HttpServer::wait_until(const std::function<bool(const std::vector<HttpRequest>&)>& ready,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // `ready` runs with mu_ held, so it must judge by the log it is given: calling requests(),
  // hits() or route() from it would deadlock.
  return cv_.wait_for(lock, timeout, [&] { return ready(log_); });
}

void HttpServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    // Checked before looking at `fd`, since the shutdown itself makes accept fail.
    if (stop_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // These failures concern one connection or a passing shortage of descriptors; any other ends
      // accepting for good.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    ++connections_;
    // Head and body go out as separate writes; Nagle would hold the second.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Listed before its thread exists, so the destructor can wake the connection from its very
    // first read.
    open_fds_.push_back(fd);
    // A long benchmark makes thousands of connections: finished threads go now.
    std::erase_if(workers_, [](Worker& w) {
      // The flag is set after serve has returned and given up mu_, so joining here under the lock
      // cannot deadlock.
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    // Shared with the thread because Worker entries move when the vector grows or is pruned, while
    // the flag needs a fixed address.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          serve(fd);
                          done->store(true);
                        }),
                        done});
  }
}

void HttpServer::serve(int fd) {
  // A client that hangs up first (a refused certificate, a cancelled download,
  // the close_notify after it left) must not end the test program: with
  // SIGPIPE blocked in this thread, TLS writes to it fail with EPIPE instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  {
    // The inner scope destroys the Conn, and with it sends the TLS closing alert, while the
    // descriptor is still open.
    Conn conn(fd, tls_ ? tls_->ctx : nullptr);
    std::optional<HttpRequest> req;
    // After a failed handshake nothing is read or logged, though the connection has been counted.
    if (conn.handshake()) req = read_request(conn);
    if (req) {
      HttpHandler handler;
      {
        std::lock_guard lock(mu_);
        // Logged before answering, so a client that has its answer can rely on finding its request
        // in the log.
        log_.push_back(*req);
        // The handler is copied and called after the lock is released, so a slow one holds up
        // nobody and may itself use the server.
        if (auto it = routes_.find(req->path); it != routes_.end()) handler = it->second;
      }
      cv_.notify_all();
      HttpResponse resp = handler ? handler(*req) : HttpResponse::text("not found", 404);
      // These statuses carry no body by definition, so neither a length nor body bytes are sent.
      bool bodiless = resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
      std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                         (resp.reason.empty() ? std::string(reason_phrase(resp.status)) : resp.reason) + "\r\n";
      for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
      // Measured on the full body, even for HEAD or a cut answer: 10 bytes with cut_after 4
      // announce 10 and send 4.
      if (!bodiless && !has_header(resp.headers, "Content-Length"))
        head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      if (!has_header(resp.headers, "Connection")) head += "Connection: close\r\n";
      head += "\r\n";
      std::string_view body = (bodiless || req->method == "HEAD") ? std::string_view{} : resp.body;
      if (resp.cut_after) body = body.substr(0, std::min(*resp.cut_after, body.size()));
      bool ok = conn.write_all(head);
      if (ok && resp.trickle) {
        // A chunk of 0 would never advance through the body, so at least one byte goes out per
        // step.
        std::size_t step = std::max<std::size_t>(resp.trickle->chunk, 1);
        for (std::size_t at = 0; ok && at < body.size(); at += step) {
          ok = conn.write_all(body.substr(at, step));
          std::unique_lock lock(mu_);
          // New log entries also signal cv_, but the predicate keeps the pause going until its
          // time is up or the server stops.
          if (cv_.wait_for(lock, resp.trickle->every, [&] { return stop_; })) break;
        }
      } else if (ok) {
        conn.write_all(body);
      }
    }
  }
  std::lock_guard lock(mu_);
  // Unlisted before the close and under the same lock; otherwise the destructor could shut down an
  // unrelated descriptor that had reused the number.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace tarvell::testing
