// tarvell.http.get from a plugin's real worker thread, answering a query
// through the plugin result source. The fixture's timeout_ms lies above the
// 3-second HTTP deadline, so a timed-out request still ends the query with
// the plugin's own answer rather than "plugin timed out".
#include <gtest/gtest.h>

#include "base/testing/http_server.h"
#include "plugins/host_test_support.h"
#include "plugins/result_source.h"

namespace tarvell::plugins {
namespace {

using namespace testing;
using tarvell::testing::HttpResponse;
using tarvell::testing::HttpServer;

class HttpWorkerTest : public HostFixture {
 protected:
  async::Runtime runtime_{2};
};

TEST_F(HttpWorkerTest, AQueryFetchesThroughTheWorker) {
  HttpServer server;
  server.route("/rate", HttpResponse::text("1.0842"));
  HttpResponse slow = HttpResponse::text(std::string(200, 's'));
  slow.trickle = HttpResponse::Trickle{1, std::chrono::milliseconds(50)};
  server.route("/slow", slow);
  write_plugin("fetcher",
               "tarvell.query = function(text)\n"
               "  local body = tarvell.http.get('" + server.origin() + "/' .. text)\n"
               "  return { { widget = tarvell.label({ text = tostring(body) }), id = 'fetcher:r' } }\n"
               "end\n",
               "permissions = [\"network\", \"network:local\"]\ntimeout_ms = 10000\n");
  load();
  PluginResultSource source(registry_);
  struct Case {
    std::string query;
    std::string label;
  };
  const std::vector<Case> cases = {{"rate", "1.0842"}, {"slow", "nil"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto batches = run_source(runtime_, source, c.query);
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].results.size(), 1u);
    EXPECT_EQ(labels_of(batches[0].results[0]), std::vector<std::string>{c.label});
  }
  EXPECT_TRUE(errors_of("fetcher").empty());
}

}  // namespace
}  // namespace tarvell::plugins
