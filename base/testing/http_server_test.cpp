/*
 * Drives the test server with a real libcurl client and compares what the client received with
 * what the server logged. The cases cover plain, compressed, redirected, computed, missing and
 * cut-off answers, then a second address, TLS, and stopping in the middle of an answer.
 */
#include "base/testing/http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace tarvell::testing {
namespace {

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// A plain libcurl GET, decoding gzip, not following redirects.
Fetched fetch(const std::string& url, const std::string& ca_pem = {}) {
  Fetched f;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, since one test calls this from a second thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 20000L);
  // The plus turns the lambda into a plain function pointer, which a variadic call like this one
  // needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  // Set only for a TLS server's own certificate; otherwise libcurl keeps its default trust.
  if (!ca_pem.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  f.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(c);
  return f;
}

TEST(HttpServer, RoutesAnswerAndEveryRequestIsLogged) {
  HttpServer server;
  // The explicit length keeps the zero byte, which shows that bodies are not treated as C strings.
  server.route("/text", HttpResponse::text(std::string("a\0b", 3)));
  server.route("/gz", HttpResponse::gzipped(std::string(10000, 'z')));
  server.route("/moved", HttpResponse::redirect("/text"));
  server.route("/echo", [](const HttpRequest& r) { return HttpResponse::text(r.query); });
  // Called on the spot, so the route stores a fixed response and not a handler.
  server.route("/cut", [] {
    HttpResponse r = HttpResponse::text("0123456789");
    r.cut_after = 4;
    return r;
  }());

  struct Case {
    std::string path;
    long status;
    std::string body;
    // Differs for the cut answer: 10 bytes are announced and 4 arrive, which libcurl reports as a
    // partial file.
    CURLcode code = CURLE_OK;
  };
  const std::vector<Case> cases = {
      {"/text", 200, std::string("a\0b", 3)},
      {"/gz", 200, std::string(10000, 'z')},
      {"/moved", 301, ""},
      {"/echo?k=v", 200, "k=v"},
      {"/nowhere", 404, "not found"},
      {"/cut", 200, "0123", CURLE_PARTIAL_FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fetched f = fetch(server.url(c.path));
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.body, c.body);
  }
  auto log = server.requests();
  ASSERT_EQ(log.size(), cases.size());
  // Requests are made one after another, so log positions match the rows above.
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].header("accept-encoding"), "gzip");
  EXPECT_EQ(log[3].path, "/echo");
  EXPECT_EQ(server.hits("/text"), 1u);  // the redirect was not followed
}

TEST(HttpServer, SecondLoopbackAddressAndTls) {
  HttpServer second({.address = "127.0.0.2"});
  second.route("/", HttpResponse::text("two"));
  EXPECT_EQ(fetch(second.url("/")).body, "two");

  HttpServer tls({.tls = true});
  tls.route("/", HttpResponse::text("secret"));
  EXPECT_EQ(tls.origin().rfind("https://127.0.0.1:", 0), 0u);
  // Refused without trust in the self-signed certificate, served with it.
  EXPECT_EQ(fetch(tls.url("/")).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fetch(tls.url("/"), tls.certificate_pem()).body, "secret");
  EXPECT_EQ(tls.hits("/"), 1u);
  // The refused handshake counts as a connection but not as a request, hence two connections and
  // one hit.
  EXPECT_EQ(tls.connections(), 2u);
}

TEST(HttpServer, StopsWhileATrickleIsUnderWay) {
  auto server = std::make_unique<HttpServer>();
  HttpResponse slow = HttpResponse::text(std::string(1000, 's'));
  // One byte per 50 ms makes the 1000 bytes last about 50 seconds, so a stop that waited for them
  // would stand out.
  slow.trickle = HttpResponse::Trickle{.chunk = 1, .every = std::chrono::milliseconds(50)};
  server->route("/slow", slow);
  std::thread client([url = server->url("/slow")] { fetch(url); });
  // Makes sure the request has reached the server; stopping sooner could miss the trickle
  // altogether.
  ASSERT_TRUE(server->wait_until([](const auto& log) { return !log.empty(); }));
  server.reset();  // must not wait for the whole body
  // Returns soon because stopping closed the client's connection, which ends its transfer early.
  client.join();
}

}  // namespace
}  // namespace tarvell::testing
