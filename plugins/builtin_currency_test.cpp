// The currency plugin through a real worker against a loopback HTTP server
// that stands in for both rate services. The shipped texts are used with two
// checked substitutions: the two service addresses point at the server, and
// the manifest gains "network:local". Request counts come from the server's
// log; "the network is down" is the server stopped (connection refused).
#include <gtest/gtest.h>

#include "base/testing/http_server.h"
#include "persistence/sqlite_plugin_state.h"
#include "plugins/builtin_test_support.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>

namespace tarvell::plugins {
namespace {

using namespace testing;
using tarvell::testing::HttpRequest;
using tarvell::testing::HttpResponse;
using tarvell::testing::HttpServer;
using Json = nlohmann::json;

constexpr std::string_view kTask = "Fetching exchange rates";
constexpr std::string_view kTablePath = "/er/v6/latest/USD";

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string utc_date(double seconds) {
  auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(
      static_cast<std::int64_t>(seconds))));
  std::chrono::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// A series answer: publication date -> rate of `dst`.
std::string series_json(const std::string& base, const std::string& dst,
                        const std::vector<std::pair<std::string, double>>& rates) {
  Json doc = {{"amount", 1.0}, {"base", base}, {"rates", Json::object()}};
  for (const auto& [date, rate] : rates) doc["rates"][date] = {{dst, rate}};
  return doc.dump();
}

std::string table_json(double stamp, const Json& rates) {
  return Json{{"result", "success"}, {"time_last_update_unix", stamp}, {"rates", rates}}.dump();
}

// The USD->MXN series, with entries that must be left out: a key that is no
// date (it would sort last), a rate below zero, a day without the target.
const std::string kMxnSeries = [] {
  Json doc = Json::parse(series_json("USD", "MXN", {{"2026-11-20", 17.25}, {"2026-11-18", 17.10}, {"2026-11-19", 17.00}}));
  doc["rates"]["latest"] = {{"MXN", 99.0}};
  doc["rates"]["2026-11-21"] = {{"MXN", -1.0}};
  doc["rates"]["2026-11-22"] = {{"EUR", 1.0}};
  return doc.dump();
}();
const std::string kEurSeries = series_json("USD", "EUR", {{"2026-11-18", 0.90}, {"2026-11-19", 0.92}, {"2026-11-20", 0.91}});

// The first publication of the table, with codes the cleaning must drop.
const Json kTableRates = {{"USD", 1},   {"AED", 3.6725}, {"IDR", 16000}, {"KWD", 0.32}, {"EUR", 0.9},
                          {"QQQ", 2.0}, {"usd", 5},      {"ABCD", 1},    {"XYZ", 0},     {"ZZZ", "x"}};
constexpr double kStampA = 1700000000;
constexpr double kStampB = 1700086400;

// One query and the row it must give.
struct Case {
  std::string query;
  std::string id;  // "" = no row
  std::vector<std::string> labels = {};
  std::string copied = {};  // "" = a notice: no action, kept open
  bool sparkline = false;
};

class CurrencyTest : public BuiltinFixture {
 protected:
  void SetUp() override {
    BuiltinFixture::SetUp();
    reopen_store();
    series_["base=USD&symbols=MXN"] = kMxnSeries;
    series_["base=USD&symbols=EUR"] = kEurSeries;
    table_ = table_json(kStampA, kTableRates);
    start_server();
  }

  fs::path db_path() const { return base_ / "tarvell.db"; }

  // A fresh connection on the database file, as after a relaunch.
  void reopen_store() {
    auto db = persistence::Db::open(db_path());
    ASSERT_TRUE(db);
    env_.state = std::make_shared<persistence::SqlitePluginState>(*db);
  }

  // The shipped plugin pointed at the server; the manifest gains
  // "network:local" unless `local` is false.
  void write_currency(bool local = true) {
    auto texts = currency_pointed_at(url("/ecb/"), url("/er/"), local);
    write_plugin_texts(bundled_root(), "currency", texts.manifest, texts.script);
  }

  void start_currency(bool local = true) {
    write_currency(local);
    start();
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // Starts the server on the port the plugin was pointed at (any port the first time).
  void start_server() {
    HttpServer::Options options;
    options.port = port_;
    server_.emplace(options);
    port_ = server_->port();
    // The series start date is 30 days back; a midnight may pass during the test.
    for (double day : {0.0, 1.0}) {
      server_->route("/ecb/v1/" + utc_date(now_seconds() - (30 - day) * 86400) + "..", [this](const HttpRequest& r) {
        std::lock_guard lock(mutex_);
        auto it = series_.find(r.query);
        return it == series_.end() ? HttpResponse::text("no such pair", 404)
                                   : HttpResponse::text(it->second, 200, "application/json");
      });
    }
    server_->route(std::string(kTablePath), [this](const HttpRequest&) {
      std::lock_guard lock(mutex_);
      return HttpResponse::text(table_, 200, "application/json");
    });
  }
  void stop_server() { server_.reset(); }

  void serve_table(std::string body) {
    std::lock_guard lock(mutex_);
    table_ = std::move(body);
  }
  void serve_series(const std::string& query, std::string body) {
    std::lock_guard lock(mutex_);
    series_[query] = std::move(body);
  }

  // Requests for the series of a pair ("USD", "MXN") since the server started.
  std::size_t series_hits(const std::string& src, const std::string& dst) const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.query == "base=" + src + "&symbols=" + dst;
    return n;
  }
  std::size_t table_hits() const { return server_->hits(kTablePath); }
  std::size_t all_hits() const { return server_->requests().size(); }

  // A cache record under `key`, fetched `age` seconds ago.
  void cache_entry(const std::string& key, const Json& value, double age) {
    Json envelope = {{"v", {{"value", value}, {"at", now_seconds() - age}}}};
    ASSERT_TRUE(env_.state->set("currency", key, envelope.dump()));
  }
  Json stored(const std::string& key) {
    auto raw = env_.state->get("currency", key);
    if (!raw || !*raw) return nullptr;
    return Json::parse(**raw, nullptr, false)["v"];
  }

  // The one row the plugin answers; an empty row when there is none.
  domain::RankedResult one(const std::string& text) {
    auto rows = query("currency", text);
    EXPECT_EQ(rows.size(), 1u) << text;
    if (rows.empty()) return domain::RankedResult{domain::PluginRow{}, 0};
    return rows[0];
  }

  static bool has_sparkline(const domain::RankedResult& r) {
    const auto* row = std::get_if<domain::widget::Row>(&row_of(r).widget.kind);
    if (row == nullptr) return false;
    return std::any_of(row->children.begin(), row->children.end(),
                       [](const auto& c) { return std::holds_alternative<domain::widget::Canvas>(c.kind); });
  }

  void check(const Case& c) {
    SCOPED_TRACE(c.query);
    auto rows = query("currency", c.query);
    if (c.id.empty()) {
      EXPECT_TRUE(rows.empty()) << ids(rows)[0];
      return;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(row_of(rows[0]).id, c.id);
    EXPECT_EQ(labels_of(rows[0]), c.labels);
    EXPECT_EQ(has_sparkline(rows[0]), c.sparkline);
    if (c.copied.empty()) {
      EXPECT_TRUE(row_of(rows[0]).keep_open);
      EXPECT_EQ(rows[0].score, 1.0f);
      EXPECT_TRUE(row_of(rows[0]).actions.empty());
    } else {
      EXPECT_EQ(copied_by(rows[0]), c.copied);
    }
  }

  std::size_t task_alerts(bool started) {
    drain();
    std::size_t n = 0;
    for (const auto& a : seen_) {
      if (a.source != "currency") continue;
      if (started) {
        const auto* t = std::get_if<domain::alert::TaskStarted>(&a.kind);
        n += t != nullptr && t->label == kTask;
      } else {
        n += std::holds_alternative<domain::alert::TaskDone>(a.kind);
      }
    }
    return n;
  }

  std::mutex mutex_;
  std::map<std::string, std::string> series_;  // query -> body
  std::string table_;
  std::uint16_t port_ = 0;
  std::optional<HttpServer> server_;
};

TEST_F(CurrencyTest, SeriesPairsConvertWithTheirTrendAndNonConversionsAskNothing) {
  start_currency();
  const std::vector<Case> cases = {
      {"usd to mxn", "currency:USD->MXN", {"1.00 USD =", "17.25 MXN", "\u25b2 1.47%", "was 17.00 MXN"}, "17.25", true},
      {"100 USD in EUR", "currency:USD->EUR", {"100.00 USD =", "91.00 EUR", "\u25bc 1.09%", "was 92.00 EUR"}, "91.00",
       true},
      {"100usd to eur", "currency:USD->EUR", {"100.00 USD =", "91.00 EUR", "\u25bc 1.09%", "was 92.00 EUR"}, "91.00",
       true},
      {" 2 Usd  TO  mxn ", "currency:USD->MXN", {"2.00 USD =", "34.50 MXN", "\u25b2 1.47%", "was 34.00 MXN"}, "34.50",
       true},
      {"cur 1000 usd to mxn", "currency:USD->MXN",
       {"1,000.00 USD =", "17,250.00 MXN", "\u25b2 1.47%", "was 17,000.00 MXN"}, "17250.00", true},
      {"eur to eur", "currency:EUR->EUR", {"1.00 EUR =", "1.00 EUR"}, "1.00"},
      {"how to fix", ""}, {"usd to abc", ""}, {"usd from mxn", ""}, {"1.2.3 usd to mxn", ""}, {"usd mxn", ""},
      {"usd to mxnx", ""}, {"-5 usd to mxn", ""}, {". usd to mxn", ""},
  };
  for (const auto& c : cases) check(c);
  // One request per pair, each for the open range from 30 days back.
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  const std::vector<std::string> pairs = {"base=USD&symbols=MXN", "base=USD&symbols=EUR"};
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(pairs[i]);
    EXPECT_EQ(log[i].query, pairs[i]);
    std::string start = log[i].path.substr(std::string("/ecb/v1/").size());
    EXPECT_TRUE(start == utc_date(now_seconds() - 30 * 86400) + ".." ||
                start == utc_date(now_seconds() - 31 * 86400) + "..")
        << log[i].target;
  }
  // Each request was announced as a task and reported done.
  EXPECT_EQ(task_alerts(true), 2u);
  EXPECT_EQ(task_alerts(false), 2u);
  EXPECT_TRUE(errors_of("currency").empty());
}

TEST_F(CurrencyTest, TablePairsCrossThroughTheDollarAndTrendFromTheSecondPublication) {
  start_currency();
  const std::vector<Case> cases = {
      {"usd to qqq", ""},  // not known until a table holds it
      {"usd to aed", "currency:USD->AED", {"1.00 USD =", "3.67 AED"}, "3.67"},
      {"10 usd to kwd", "currency:USD->KWD", {"10.00 USD =", "3.20 KWD"}, "3.20"},
      {"1 idr to kwd", "currency:IDR->KWD", {"1.00 IDR =", "0.00002 KWD"}, "0.00002"},
      {"3 idr to kwd", "currency:IDR->KWD", {"3.00 IDR =", "0.00006 KWD"}, "0.00006"},
      {"0.0001 idr to kwd", "currency:IDR->KWD", {"0.0001 IDR =", "0 KWD"}, "0"},  // below the eighth decimal
      {"usd to qqq", "currency:USD->QQQ", {"1.00 USD =", "2.00 QQQ"}, "2.00"},
      {"usd to xdr", "currency:unknown:USD->XDR", {"No rate for XDR"}},
      {"xdr to aed", "currency:unknown:XDR->AED", {"No rate for XDR"}},
  };
  for (const auto& c : cases) check(c);
  EXPECT_EQ(all_hits(), 1u);
  EXPECT_EQ(table_hits(), 1u);

  // The second publication: the trend appears, and both readings are kept.
  Json rates = kTableRates;
  rates["AED"] = 3.70;
  serve_table(table_json(kStampB, rates));
  registry_->run_command("currency", "refresh");
  const std::vector<std::string> trend = {"1.00 USD =", "3.70 AED", "\u25b2 0.75%", "was 3.67 AED"};
  auto second = one("usd to aed");
  EXPECT_EQ(labels_of(second), trend);
  EXPECT_TRUE(has_sparkline(second));
  EXPECT_EQ(table_hits(), 2u);
  // Asking again within the hour neither requests nor adds a reading.
  EXPECT_EQ(labels_of(one("usd to aed")), trend);
  EXPECT_EQ(table_hits(), 2u);
  EXPECT_EQ(stored("pair:USD->AED"),
            Json::parse(R"({"readings":[{"t":1700000000,"rate":3.6725},{"t":1700086400,"rate":3.7}]})"));

  // The readings outlive the machine.
  restart();
  EXPECT_EQ(labels_of(one("usd to aed")), trend);
  EXPECT_EQ(table_hits(), 2u);
  EXPECT_TRUE(errors_of("currency").empty());
}

TEST_F(CurrencyTest, StoredRecordsAnswerWhileFreshAndDamagedOnesAreIgnored) {
  const Json held = Json::array({{{"d", "2026-11-01"}, {"rate", 16.5}}});
  cache_entry("series:USD->MXN", held, 120);     // older than fresh: fetched again
  cache_entry("series:USD->EUR", Json::array({{{"d", "2026-11-01"}, {"rate", 0.8}}}), 10);  // fresh: answers as is
  cache_entry("series:USD->GBP", Json::array({{{"d", "2026-11-01"}, {"rate", -1}}}), 10);   // damaged
  cache_entry("series:USD->JPY", Json::object(), 10);                                       // damaged: no points
  serve_series("base=USD&symbols=GBP", series_json("USD", "GBP", {{"2026-11-20", 0.79}}));
  serve_series("base=USD&symbols=JPY", series_json("USD", "JPY", {{"2026-11-20", 155}}));
  start_currency();
  struct Step {
    std::string query;
    std::string answer;
    std::string dst;
    std::size_t requests;  // for this pair after the query
  };
  const std::vector<Step> steps = {
      {"usd to mxn", "17.25 MXN", "MXN", 1}, {"usd to mxn", "17.25 MXN", "MXN", 1},  // within 60 s: no request
      {"usd to eur", "0.80 EUR", "EUR", 0},  {"usd to gbp", "0.79 GBP", "GBP", 1},
      {"usd to jpy", "155.00 JPY", "JPY", 1},
  };
  for (const auto& c : steps) {
    SCOPED_TRACE(c.query);
    auto labels = labels_of(one(c.query));
    ASSERT_GE(labels.size(), 2u);
    EXPECT_EQ(labels[1], c.answer);
    EXPECT_NE(labels.back(), "offline");
    EXPECT_EQ(series_hits("USD", c.dst), c.requests);
  }
  EXPECT_EQ(stored("series:USD->GBP")["value"], Json::parse(R"([{"d":"2026-11-20","rate":0.79}])"));

  // The refresh command makes the next conversion request even while fresh.
  registry_->run_command("currency", "refresh");
  EXPECT_EQ(labels_of(one("usd to mxn"))[1], "17.25 MXN");
  EXPECT_EQ(series_hits("USD", "MXN"), 2u);
  EXPECT_TRUE(errors_of("currency").empty());
}

TEST_F(CurrencyTest, OfflineTheHeldValueAnswersAndTheSourceIsLeftAloneForAMinute) {
  cache_entry("series:USD->MXN", Json::array({{{"d", "2026-11-01"}, {"rate", 16.0}}, {{"d", "2026-11-02"}, {"rate", 16.4}}}),
       120);
  stop_server();
  start_currency();
  const std::vector<std::string> offline = {"1.00 USD =", "16.40 MXN", "\u25b2 2.50%", "was 16.00 MXN", "offline"};
  EXPECT_EQ(labels_of(one("usd to mxn")), offline);
  EXPECT_EQ(task_alerts(true), 1u);  // one request was tried

  // The server is back, but the pair is left alone after the failure.
  start_server();
  EXPECT_EQ(labels_of(one("usd to mxn")), offline);
  EXPECT_EQ(all_hits(), 0u);

  registry_->run_command("currency", "refresh");
  EXPECT_EQ(labels_of(one("usd to mxn")), (std::vector<std::string>{"1.00 USD =", "17.25 MXN", "\u25b2 1.47%",
                                                                     "was 17.00 MXN"}));
  EXPECT_EQ(all_hits(), 1u);
  EXPECT_TRUE(errors_of("currency").empty());
}

TEST_F(CurrencyTest, ARestartedWorkerAnswersFromTheDatabaseWhileOffline) {
  start_currency();
  EXPECT_EQ(labels_of(one("usd to mxn"))[1], "17.25 MXN");
  EXPECT_EQ(labels_of(one("usd to aed"))[1], "3.67 AED");
  ASSERT_EQ(all_hits(), 2u);

  // A relaunch more than an hour later, without network.
  source_.reset();
  stop_registry();
  for (const std::string key : {"series:USD->MXN", "table"}) {
    Json record = stored(key);
    ASSERT_TRUE(record.is_object()) << key;
    cache_entry(key, record["value"], 7200);
  }
  reopen_store();
  stop_server();
  start();
  EXPECT_EQ(labels_of(one("usd to mxn")),
            (std::vector<std::string>{"1.00 USD =", "17.25 MXN", "\u25b2 1.47%", "was 17.00 MXN", "offline"}));
  EXPECT_EQ(labels_of(one("usd to aed")), (std::vector<std::string>{"1.00 USD =", "3.67 AED", "offline"}));
  EXPECT_TRUE(errors_of("currency").empty());
}

TEST_F(CurrencyTest, NothingHeldAndNoNetworkOffersTryAgain) {
  stop_server();
  start_currency();
  auto failed = one("usd to mxn");
  EXPECT_EQ(row_of(failed).id, "currency:error");
  EXPECT_EQ(labels_of(failed), std::vector<std::string>{"Couldn't fetch rates: network error"});
  EXPECT_TRUE(row_of(failed).keep_open);
  EXPECT_EQ(failed.score, 1.0f);
  ASSERT_EQ(row_of(failed).actions.size(), 1u);
  EXPECT_EQ(row_of(failed).actions[0].label, "Try again");

  // Back online: within the retry pause nothing is asked, until Try again.
  start_server();
  EXPECT_EQ(row_of(one("usd to mxn")).id, "currency:error");
  EXPECT_EQ(all_hits(), 0u);
  take_action(one("usd to mxn"));
  EXPECT_EQ(labels_of(one("usd to mxn"))[1], "17.25 MXN");
  EXPECT_EQ(series_hits("USD", "MXN"), 1u);

  // Answers that hold no usable rate.
  serve_series("base=USD&symbols=GBP", R"({"rates":{"2026-11-20":{"GBP":"x"},"nope":{"GBP":1}}})");
  serve_table(R"({"result":"error","rates":{"USD":1}})");
  auto unexpected = one("usd to gbp");
  EXPECT_EQ(labels_of(unexpected), std::vector<std::string>{"Couldn't fetch rates: unexpected response"});
  EXPECT_EQ(series_hits("USD", "GBP"), 1u);
  EXPECT_EQ(table_hits(), 1u);
  EXPECT_TRUE(errors_of("currency").empty());
}

TEST_F(CurrencyTest, WithoutLocalNetworkTheRefusedAddressFailsTheQuery) {
  start_currency(false);
  EXPECT_TRUE(query("currency", "usd to mxn").empty());
  EXPECT_TRUE(eventually([&] { return !errors_containing("tarvell.http.get denied").empty(); }));
  auto errors = errors_of("currency");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("resolves to the local/private address 127.0.0.1"), std::string::npos) << errors[0];
  EXPECT_EQ(all_hits(), 0u);
  // The cache did not swallow it: nothing is held, so the next keystroke fails the same way.
  EXPECT_TRUE(query("currency", "usd to mxn").empty());
  EXPECT_EQ(errors_of("currency").size(), 2u);
}

}  // namespace
}  // namespace tarvell::plugins
