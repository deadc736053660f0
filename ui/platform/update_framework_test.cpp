// End to end: the updater, its driver and our framework against a loopback
// HTTP server, with real keys, archives, a bundle in a temp folder and the
// real install helper.
#include "ui/platform/update_framework.h"

#include "base/log.h"
#include "base/process.h"
#include "base/testing/http_server.h"
#include "gui/app.h"
#include "ui/platform/update_steps.h"
#include "ui/platform/update_test_support.h"
#include "ui/updater.h"
#include "ui/updater_macos.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

namespace tarvell::ui {
namespace {

namespace fs = std::filesystem;
namespace us = domain::update_state;
namespace alert = domain::alert;
using namespace update_testing;
using domain::UpdateChoice;
using testing::HttpResponse;
using testing::HttpServer;

// Limits one wait, not a whole test; a test with three waits may run for up to 360 s before it
// fails.
constexpr auto kDeadline = std::chrono::seconds(120);

// Members are built in declaration order before the constructor body runs, and installed needs
// tmp, server and keys, so those must stay above it. A test sets stand_in and limits before
// start(), which is the only place that reads them.
class UpdateFlowTest : public ::testing::Test {
 protected:
  // The callbacks capture this, so app must not outlive the fixture. on_quit is looked up when
  // quit runs, which lets a test assign it long after the app was built.
  UpdateFlowTest() {
    gui::App::Options options;
    options.clock = clock;
    options.open_url = [this](const std::string& url) { opened.push_back(url); };
    options.quit = [this] {
      ++quits;
      if (on_quit) on_quit();
    };
    app = std::make_unique<gui::App>(std::move(options));
  }

  // The session is shared by the tests of this process, so it is emptied here as well as in
  // TearDown; otherwise a test could meet the framework an earlier one started.
  void SetUp() override { updater_macos::session() = updater_macos::Session{}; }
  // The framework's worker and the UI framework go before the folders do.
  void TearDown() override {
    // The environment passed to start() carries a raw pointer to app, so the session has to go
    // before app.reset().
    updater_macos::session() = updater_macos::Session{};
    app.reset();
  }

  // Starts the updater for the installed bundle.
  void start(bool auto_check = false, std::optional<fs::path> ca_file = std::nullopt) {
    // A failed ASSERT leaves only this function, not the test that called it. A second call
    // replaces updater, but the caller has to reset the session first.
    updater = Updater::for_executable(installed.executable, alerts, "0.8.0", auto_check);
    ASSERT_TRUE(updater);
    update_fw::Environment env;
    env.app = app.get();
    env.state_file = tmp / "state/tarvell/updates.toml";
    env.wait_for = stand_in ? stand_in->pid() : ::getpid();
    env.ca_file = std::move(ca_file);
    env.limits = limits;
    ASSERT_TRUE(updater_macos::start(updater, std::move(env)));
  }

  // Serves a feed with one item of `version` whose archive is `archive`.
  void serve(const std::string& version, const std::string& archive, nlohmann::json overrides = {}) {
    // Length and signature are computed from the very bytes served below, so the item is
    // consistent unless overrides make it disagree.
    nlohmann::json item = {{"version", version},
                           {"description", "Faster search"},
                           {"archive",
                            {{"url", server.url("/Tarvell-" + version + ".tar.gz")},
                             {"length", archive.size()},
                             {"ed25519", keys.sign_b64(archive)}}}};
    // A merge patch changes only the keys it names, also inside "archive", and a null removes its
    // key: {"archive": {"ed25519": null}} drops the signature and keeps url and length. The
    // default overrides is null, and patching with that would replace the whole item, hence the
    // is_object test.
    if (overrides.is_object()) item.merge_patch(overrides);
    nlohmann::json feed = {{"items", nlohmann::json::array({item})}};
    server.route("/feed.json", HttpResponse::text(feed.dump(), 200, "application/json"));
    server.route("/Tarvell-" + version + ".tar.gz", HttpResponse::text(archive, 200, "application/gzip"));
  }

  // The packed program leaves "relaunched" and its version in marker, while the installed one is
  // made with "old", so the file tells which of the two ran.
  std::string good_archive(const std::string& version = "1.2.0") {
    return make_tar_gz(bundle_entries(version, marker_program(marker, "relaunched " + version)));
  }

  // Drives the app's executor while waiting, so callbacks queued there get their turn. The result
  // is false when the deadline passes first, so callers assert it.
  bool wait_for(const std::function<bool()>& ready) { return app->executor().run_until(ready, kDeadline); }
  template <class State>
  bool wait_for_state() {
    return wait_for([&] { return std::holds_alternative<State>(updater->state()); });
  }

  // Alerts so far, and whether one of them equals `kind`.
  bool saw(const domain::AlertKind& kind) {
    // Draining moves new alerts to the end of seen, so their order is kept and earlier ones can
    // still be found. The comparison covers the contents too: TaskProgress{1.0f} matches no other
    // progress. To look at fresh alerts only, clear seen and drain rx first.
    auto more = drain(rx);
    seen.insert(seen.end(), more.begin(), more.end());
    return std::find(seen.begin(), seen.end(), kind) != seen.end();
  }

  std::shared_ptr<gui::ManualClock> clock = std::make_shared<gui::ManualClock>();
  TempDir tmp;
  Keys keys;
  HttpServer server;
  fs::path marker = tmp / "marker";
  // The marker path is spelled out again here with the same value as the marker member; both must
  // name one file for the relaunch test to work.
  InstalledBundle installed{tmp / "Applications", server.url("/feed.json"), keys.public_b64(),
                            marker_program(tmp / "marker", "old")};
  domain::AlertSender alerts{1 << 16};
  domain::AlertReceiver rx = alerts.subscribe();
  std::vector<domain::AlertKind> seen;
  std::unique_ptr<gui::App> app;
  std::shared_ptr<Updater> updater;
  std::optional<process::Child> stand_in;
  update_fw::TransferLimits limits;
  std::vector<std::string> opened;
  int quits = 0;
  std::function<void()> on_quit;
};

// Walks one update through Available, Ready and the swap on disk, waiting for each state before
// the next choice, because each choice acts on the state before it.
TEST_F(UpdateFlowTest, CheckInstallAndRelaunch) {
  serve("1.2.0", good_archive());
  // A stand-in for the running application, which the helper waits for.
  process::SpawnOptions sleeper;
  // The three waits below take at most 360 s together, so a sleep of 600 s cannot end by itself
  // first; it ends when on_quit kills it.
  sleeper.program = "/bin/sleep";
  sleeper.args = {"600"};
  auto spawned = process::spawn(sleeper);
  ASSERT_TRUE(spawned) << spawned.error();
  stand_in = std::move(*spawned);
  // Copied in before the snapshot is taken, so the helper counts as part of the unchanged bundle.
  fs::copy_file(TARVELL_UPDATE_HELPER, installed.bundle / "Contents/MacOS" / update_fw::kHelperName);
  start();
  const std::string before = snapshot(installed.bundle);

  updater->choose(UpdateChoice::Check);
  ASSERT_TRUE(wait_for_state<us::Available>());
  // The feed item names no notes address, so the one expected here is the tag page for version
  // 1.2.0.
  EXPECT_EQ(updater->state(),
            domain::UpdateState(us::Available{"1.2.0", "Faster search", "https://example.test/releases/tag/v1.2.0", false}));
  EXPECT_TRUE(saw(alert::TaskStarted{"Checking for updates"}));

  updater->choose(UpdateChoice::Install);
  ASSERT_TRUE(wait_for_state<us::Ready>()) << domain::debug_form(updater->state());
  EXPECT_TRUE(saw(alert::TaskStarted{"Downloading tarvell 1.2.0"}));
  EXPECT_TRUE(saw(alert::TaskProgress{1.0f}));
  EXPECT_EQ(updater->state(), domain::UpdateState(us::Ready{"1.2.0"}));
  // Staged beside the bundle; the bundle itself untouched until we quit.
  auto names = names_in(installed.bundle.parent_path());
  // Two names are the bundle and the staging folder. Taking the latter at index 0 relies on the
  // listing putting '.' before 'T'. ASSERT is used because the lines below index the result.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(".tarvell-update-"));
  EXPECT_EQ(names_in(installed.bundle.parent_path() / names[0]), std::vector<std::string>{"Tarvell.app"});
  EXPECT_EQ(snapshot(installed.bundle), before);

  // "relaunch": the helper starts, we quit (the stand-in ends), the helper
  // swaps the bundles and starts the new program.
  on_quit = [this] { stand_in->kill(SIGTERM); };
  updater->choose(UpdateChoice::Relaunch);
  // Checked without a wait: the quit callback has to run inside choose().
  EXPECT_EQ(quits, 1);
  // Comparing the whole line, newline included, keeps the wait going while the marker is only
  // partly written.
  ASSERT_TRUE(wait_for([&] { return read_all(marker) == "relaunched 1.2.0\n"; })) << read_all(marker);
  EXPECT_EQ(read_all(installed.bundle / "Contents/version.txt"), "1.2.0");
  // The staging folder must be gone once the swap is done.
  EXPECT_EQ(names_in(installed.bundle.parent_path()), std::vector<std::string>{"Tarvell.app"});
  stand_in->wait();
}

// All rows share one updater and one session, so each row after the first also shows that the
// failure before it left them usable.
TEST_F(UpdateFlowTest, BadUpdatesFailAndChangeNothing) {
  const std::string archive = good_archive();
  std::string tampered = archive;
  // Flipping one bit in the middle keeps the length the same, so the size check passes and the
  // signature has to catch it.
  tampered[tampered.size() / 2] ^= 0x20;
  // From the staging folder, Tarvell.app/.. is that folder again and the next .. is Applications,
  // so this entry would land beside the bundle, where the names_in check sees it. The absolute
  // entry aims at tmp / "evil" instead. Both archives get valid signatures from serve(), so the
  // unpacking must refuse them.
  const std::string dot_dot =
      make_tar_gz({dir("Tarvell.app/"), file("Tarvell.app/../../evil", "x"), file("Tarvell.app/Contents/MacOS/tarvell", "x", 0755)});
  const std::string absolute = make_tar_gz({file((tmp / "evil").string(), "x")});
  struct Row {
    const char* name;
    std::string archive;
    nlohmann::json overrides;
    std::string error;  // what the user is told (a prefix)
    // False where the feed item alone is reason enough to refuse, so the archive must not be
    // requested at all.
    bool downloads = true;
  };
  // Each row breaks one thing. The length rows are off by a single byte with a signature that
  // still fits, and 512 MiB is 536870912 bytes, so the announced 536870913 is just over the limit.
  std::vector<Row> rows = {
      {"tampered archive", tampered, {{"archive", {{"ed25519", keys.sign_b64(archive)}}}}, update_fw::kSignatureInvalid},
      {"signed by another key", archive, {{"archive", {{"ed25519", Keys().sign_b64(archive)}}}}, update_fw::kSignatureInvalid},
      {"no signature", archive, {{"archive", {{"ed25519", nullptr}}}}, update_fw::kSignatureInvalid, false},
      {"longer than announced", archive, {{"archive", {{"length", archive.size() - 1}}}},
       "the update archive is not the size the feed announced"},
      {"shorter than announced", archive, {{"archive", {{"length", archive.size() + 1}}}},
       "the update archive is not the size the feed announced"},
      {"announced over 512 MiB", archive, {{"archive", {{"length", (512ull << 20) + 1}}}},
       "the update archive is larger than 512 MiB", false},
      {"redirect to a file address", archive, {{"archive", {{"url", server.url("/to-file")}}}},
       "the download failed"},
      {"dot-dot entry", dot_dot, {}, "the update archive cannot be unpacked"},
      {"absolute entry", absolute, {}, "the update archive must hold one .app folder"},
  };
  fs::path planted = tmp / "secret.tar.gz";
  // The planted file is the good archive, so following the redirect would give a working update
  // and the row would fail for lack of an error.
  write_file(planted, archive);
  server.route("/to-file", HttpResponse::redirect("file://" + planted.string()));
  start();
  const std::string before = snapshot(installed.bundle);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serve("1.2.0", row.archive, row.overrides);
    // Counts are running totals, so the row is judged by the difference. /to-file is included
    // because the redirect row asks for that path and never for the usual one.
    const std::size_t hits_before = server.hits("/Tarvell-1.2.0.tar.gz") + server.hits("/to-file");
    // Alerts from the previous row would satisfy the wait below at once, so both the collected and
    // the queued ones are dropped.
    seen.clear();
    drain(rx);
    updater->choose(UpdateChoice::Check);
    ASSERT_TRUE(wait_for_state<us::Available>());
    updater->choose(UpdateChoice::Install);
    // saw() has to come first: it fills seen, which any_of then searches. Waiting for all three
    // conditions keeps the checks below from running halfway through the failure.
    ASSERT_TRUE(wait_for([&] {
      return saw(alert::TaskDone{}) && std::holds_alternative<us::Idle>(updater->state()) &&
             std::any_of(seen.begin(), seen.end(), [](const auto& k) { return std::holds_alternative<alert::Error>(k); });
    })) << describe(seen);
    // The wait has just found an error in seen, so the iterator can be dereferenced.
    auto error = std::find_if(seen.begin(), seen.end(), [](const auto& k) { return std::holds_alternative<alert::Error>(k); });
    EXPECT_TRUE(std::get<alert::Error>(*error).message.starts_with(row.error)) << std::get<alert::Error>(*error).message;
    EXPECT_EQ(names_in(installed.bundle.parent_path()), std::vector<std::string>{"Tarvell.app"});
    EXPECT_EQ(snapshot(installed.bundle), before);
    EXPECT_FALSE(fs::exists(tmp / "evil"));
    const std::size_t hits = server.hits("/Tarvell-1.2.0.tar.gz") + server.hits("/to-file") - hits_before;
    // Works both ways: a row refused early must make no request, and the others must make at least
    // one.
    EXPECT_EQ(hits > 0, row.downloads);
    // The failure ends the flow: the user can check again.
    EXPECT_TRUE(updater_macos::session().sparkle->can_check_for_updates());
  }
  EXPECT_EQ(quits, 0);
}

// A folder this process cannot write: read-only by its mode, or, for root,
// immutable. Undone when it goes.
class UnwritableFolder {
 public:
  // Mode 0555 does not stop root, hence the immutable flag for that case. Whether either worked is
  // found by trying to create a folder; the text of that failure is kept for comparison with what
  // the updater reports.
  explicit UnwritableFolder(fs::path folder) : folder_(std::move(folder)) {
    fs::permissions(folder_, fs::perms(0555));
    // Records whether the flag was really set, so the destructor clears only what was added here.
    if (::geteuid() == 0) immutable_ = chattr("+i");
    if (::mkdir((folder_ / "probe").c_str(), 0700) == 0) {
      ::rmdir((folder_ / "probe").c_str());
    } else {
      error_ = std::system_category().message(errno);
    }
  }
  ~UnwritableFolder() {
    // An immutable folder refuses a change of mode, so the flag is cleared before the permissions
    // are put back.
    if (immutable_) chattr("-i");
    fs::permissions(folder_, fs::perms(0755));
  }
  // The system's text for the failure to write there; empty when it could.
  const std::string& error() const { return error_; }

 private:
  // Finds the tool through the search path and returns false both when it cannot be run and when
  // it exits with a failure.
  bool chattr(const char* flag) {
    process::SpawnOptions opts;
    opts.program = "chattr";
    opts.search_path = true;
    opts.args = {flag, folder_.string()};
    auto out = process::run(opts);
    return out && out->status.success();
  }
  fs::path folder_;
  bool immutable_ = false;
  std::string error_;
};

TEST_F(UpdateFlowTest, BundleFolderThatCannotBeWrittenDownloadsNothing) {
  serve("1.2.0", good_archive());
  start();
  updater->choose(UpdateChoice::Check);
  ASSERT_TRUE(wait_for_state<us::Available>());
  // Made unwritable only after the update is on offer, so Install is the step that meets it. As a
  // local it is undone before the fixture removes its folders.
  UnwritableFolder folder(installed.bundle.parent_path());
  if (folder.error().empty()) GTEST_SKIP() << "cannot make a folder unwritable here";
  updater->choose(UpdateChoice::Install);
  // No wait here: the error must be reported before choose() returns, and its text must be exactly
  // the system's.
  EXPECT_TRUE(saw(alert::Error{folder.error()})) << describe(seen);
  EXPECT_EQ(updater->state(), domain::UpdateState(us::Idle{}));
  EXPECT_EQ(server.hits("/Tarvell-1.2.0.tar.gz"), 0u);
  EXPECT_EQ(names_in(installed.bundle.parent_path()), std::vector<std::string>{"Tarvell.app"});
}

// A failed check must give the same sequence of alerts whatever went wrong; only the final message
// differs between rows.
TEST_F(UpdateFlowTest, ChecksThatFail) {
  struct Row {
    const char* name;
    HttpResponse feed;
    std::string error;
  };
  // The oversized body is 1048577 spaces, one byte over the limit named in its message.
  const Row rows[] = {
      {"not found", HttpResponse::text("", 404), "the update server answered with status 404"},
      {"not JSON", HttpResponse::text("<rss/>"), "the update feed is not valid JSON"},
      {"over 1 MiB", HttpResponse::text(std::string((1u << 20) + 1, ' ')), "the download is larger than 1048576 bytes"},
      {"redirect to a file address", HttpResponse::redirect("file:///etc/passwd"), "the download failed"},
  };
  start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.route("/feed.json", row.feed);
    seen.clear();
    drain(rx);
    updater->choose(UpdateChoice::Check);
    ASSERT_TRUE(wait_for([&] { return saw(alert::TaskDone{}); })) << describe(seen);
    const std::vector<domain::AlertKind> want = {alert::TaskStarted{"Checking for updates"}, alert::Refresh{},
                                                 alert::TaskDone{}, alert::Refresh{}};
    // The wait ends at TaskDone, the third alert, yet five are required, so the last Refresh and
    // the error must already be queued by then. ASSERT guards the index 4 used below.
    ASSERT_EQ(seen.size(), 5u) << describe(seen);
    EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 4), want);
    ASSERT_TRUE(std::holds_alternative<alert::Error>(seen[4]));
    EXPECT_TRUE(std::get<alert::Error>(seen[4]).message.starts_with(row.error)) << describe(seen);
  }
}

TEST_F(UpdateFlowTest, ATricklingServerEndsTheFlowAtItsDeadlineAndTheNextCheckRuns) {
  // Two bytes a second: either body would take more than half an hour, so
  // only the deadline can end the transfer before the wait below gives up.
  const HttpResponse::Trickle two_a_second{1, std::chrono::milliseconds(500)};
  // Set before start(), which copies limits into the environment. These 1500 ms appear as "1.5 s"
  // in the expected message.
  limits.feed = std::chrono::milliseconds(1500);
  limits.archive_allowance = std::chrono::milliseconds(1000);
  // The archive row expects exactly 1 s, the allowance alone; a floor this high keeps the small
  // archive's length from showing in the limit.
  limits.archive_floor = 1ull << 30;
  // The padding guarantees at least 4096 bytes; at two a second that is 2048 s, about 34 minutes,
  // against a wait of 120 s.
  const std::string archive = good_archive() + std::string(4096, '\0');
  struct Row {
    const char* name;
    bool slow_feed;  // else the archive trickles
    std::string error;
  };
  const Row rows[] = {
      {"feed", true, "the update server took longer than 1.5 s to send the update feed"},
      {"archive", false, "the update server took longer than 1 s to send the update archive"},
  };
  start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serve("1.2.0", archive);
    HttpResponse slow = HttpResponse::text(row.slow_feed ? std::string(4096, ' ') : archive);
    slow.trickle = two_a_second;
    // Comes after serve(), which sets both routes, so just one of them is replaced by the slow
    // answer.
    server.route(row.slow_feed ? "/feed.json" : "/Tarvell-1.2.0.tar.gz", slow);
    seen.clear();
    drain(rx);
    updater->choose(UpdateChoice::Check);
    if (!row.slow_feed) {
      ASSERT_TRUE(wait_for_state<us::Available>());
      updater->choose(UpdateChoice::Install);
    }
    // Calls saw() only to collect new alerts. The pointer refers into seen, which may reallocate
    // when more arrive, so the lambda is called again for each use rather than its result kept.
    auto error = [&]() -> const alert::Error* {
      saw(alert::TaskDone{});
      for (const auto& k : seen)
        if (auto* e = std::get_if<alert::Error>(&k)) return e;
      return nullptr;
    };
    ASSERT_TRUE(wait_for([&] { return error() != nullptr; })) << describe(seen);
    EXPECT_EQ(error()->message, row.error);
    EXPECT_EQ(updater->state(), domain::UpdateState(us::Idle{}));
    EXPECT_EQ(names_in(installed.bundle.parent_path()), std::vector<std::string>{"Tarvell.app"});

    // The flow has ended: the next check is not dropped, and runs.
    serve("1.2.0", good_archive());
    const std::size_t feeds = server.hits("/feed.json");
    updater->choose(UpdateChoice::Check);
    ASSERT_TRUE(wait_for_state<us::Available>()) << describe(seen);
    EXPECT_EQ(server.hits("/feed.json"), feeds + 1);
    // Withdraws the offer. If it stayed, the next row's wait for Available would succeed on the
    // old state.
    updater->choose(UpdateChoice::Later);
  }
}

TEST_F(UpdateFlowTest, SkipLaterAndNotes) {
  serve("1.2.0", good_archive(), {{"full_release_notes_url", "file:///etc/passwd"}});
  start();
  updater->choose(UpdateChoice::Check);
  ASSERT_TRUE(wait_for_state<us::Available>());
  // A feed's notes address that is not a web page opens nothing.
  updater->choose(UpdateChoice::Notes);
  EXPECT_TRUE(opened.empty());

  // "later" dismisses; the same version is offered again.
  updater->choose(UpdateChoice::Later);
  // The state is compared straight after choose(), so dismissing must take effect without the
  // executor running.
  EXPECT_EQ(updater->state(), domain::UpdateState(us::Idle{}));
  updater->choose(UpdateChoice::Later);  // nothing pending: nothing happens
  updater->choose(UpdateChoice::Check);
  ASSERT_TRUE(wait_for_state<us::Available>());

  // "skip" remembers the version in the framework's own file.
  updater->choose(UpdateChoice::Skip);
  EXPECT_EQ(update_fw::read_skipped_version(tmp / "state/tarvell/updates.toml"), "1.2.0");
  drain(rx);
  seen.clear();
  updater->choose(UpdateChoice::Check);
  // The feed still holds 1.2.0, but a skipped version counts as no update, so the user is told
  // that 0.8.0 is the newest.
  ASSERT_TRUE(wait_for([&] { return saw(alert::Info{"tarvell 0.8.0 is the newest version"}); })) << describe(seen);
  EXPECT_EQ(server.hits("/Tarvell-1.2.0.tar.gz"), 0u);

  // A newer version than the skipped one is offered; its web notes open.
  serve("1.3.0", good_archive("1.3.0"), {{"release_notes_url", "https://example.test/notes/1.3.0"}});
  updater->choose(UpdateChoice::Check);
  ASSERT_TRUE(wait_for_state<us::Available>());
  updater->choose(UpdateChoice::Notes);
  // One entry in all, which also shows that the file address from the first feed was never opened.
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.test/notes/1.3.0"});
}

TEST_F(UpdateFlowTest, AutomaticChecksRunQuietlyOnTheirSchedule) {
  serve("0.8.0", good_archive("0.8.0"));  // nothing newer
  start(/*auto_check=*/true);
  auto feed_hits = [&] { return server.hits("/feed.json"); };
  // Lets work queued by start() run before the clock moves. Time advances only by hand, so 59 s
  // and then 1 s put the first check at exactly 60 s.
  app->executor().run_ready();
  clock->advance(std::chrono::seconds(59));
  app->executor().run_ready();
  EXPECT_EQ(feed_hits(), 0u);
  clock->advance(std::chrono::seconds(1));
  // Also waits until another check is possible, so the first one has finished before the clock
  // jumps a day.
  ASSERT_TRUE(wait_for([&] { return feed_hits() == 1 && updater_macos::session().sparkle->can_check_for_updates(); }));
  EXPECT_TRUE(drain(rx).empty());  // a background check that finds nothing reports nothing

  clock->advance(std::chrono::hours(24));
  ASSERT_TRUE(wait_for([&] { return feed_hits() == 2 && updater_macos::session().sparkle->can_check_for_updates(); }));

  // A background check that finds an update offers it.
  serve("1.2.0", good_archive());
  clock->advance(std::chrono::hours(24));
  ASSERT_TRUE(wait_for_state<us::Available>());
  // The offer must arrive without the task alert that a check asked for by the user sends.
  EXPECT_FALSE(saw(alert::TaskStarted{"Checking for updates"}));
}

TEST_F(UpdateFlowTest, TlsCertificatesAreVerified) {
  // A second server with its own feed, written out by hand because serve() sets routes only on the
  // plain one.
  HttpServer tls(HttpServer::Options{.tls = true});
  const std::string archive = good_archive();
  const std::string feed = nlohmann::json{
      {"items",
       {{{"version", "1.2.0"},
         {"archive", {{"url", tls.url("/u.tar.gz")}, {"length", archive.size()}, {"ed25519", keys.sign_b64(archive)}}}}}}}
                               .dump();
  tls.route("/feed.json", HttpResponse::text(feed));
  // Points the framework at the TLS server with the same key. It has to be written before start(),
  // when the settings are read.
  write_file(installed.framework / "settings.toml",
             fmt::format("feed_url = \"{}\"\npublic_ed_key = \"{}\"\n", tls.url("/feed.json"), keys.public_b64()));

  // A certificate nobody vouches for ends the check.
  start();
  updater->choose(UpdateChoice::Check);
  ASSERT_TRUE(wait_for([&] {
    return saw(alert::TaskDone{}) &&
           std::any_of(seen.begin(), seen.end(), [](const auto& k) { return std::holds_alternative<alert::Error>(k); });
  })) << describe(seen);
  EXPECT_EQ(updater->state(), domain::UpdateState(us::Idle{}));
  // The handshake fails before a request is sent, so the server has seen none.
  EXPECT_EQ(tls.hits("/feed.json"), 0u);

  // Trusted, it is used.
  write_file(tmp / "ca.pem", tls.certificate_pem());
  // The running framework has no ca_file, so it is dropped and a new one started with the
  // certificate.
  updater_macos::session() = updater_macos::Session{};
  start(false, tmp / "ca.pem");
  updater->choose(UpdateChoice::Check);
  ASSERT_TRUE(wait_for_state<us::Available>()) << describe(seen);
  EXPECT_EQ(tls.hits("/feed.json"), 1u);
}

TEST_F(UpdateFlowTest, FrameworkThatDoesNotLoad) {
  struct Row {
    const char* name;
    std::optional<std::string> settings;
  };
  // Each row passes the checks before the one it targets: "no key" has a valid feed address, and
  // "feed not http" has a good key and a well-formed address with the wrong scheme.
  const Row rows[] = {
      {"no settings", std::nullopt},
      {"no key", "feed_url = \"https://x/feed.json\"\n"},
      {"feed not http", "feed_url = \"file:///feed.json\"\npublic_ed_key = \"" + keys.public_b64() + "\"\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removed each time, so the row without settings does not load the fixture's file. Removing a
    // file that is already gone is not an error.
    fs::remove(installed.framework / "settings.toml");
    if (row.settings) write_file(installed.framework / "settings.toml", *row.settings);
    auto u = Updater::for_executable(installed.executable, alerts, "0.8.0", false);
    ASSERT_TRUE(u);
    updater_macos::session() = updater_macos::Session{};
    // Must exist before start(), which logs the failure while loading.
    log::Capture capture;
    update_fw::Environment env;
    env.app = app.get();
    EXPECT_FALSE(updater_macos::start(u, env));
    auto lines = capture.find("the update framework did not load");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("path")->value, installed.framework.string());
    // The updater stays and answers; "check" finds no framework.
    u->choose(UpdateChoice::Check);
    EXPECT_EQ(u->state(), domain::UpdateState(us::Idle{}));
    EXPECT_EQ(u->current_version(), "0.8.0");
  }
}

}  // namespace
}  // namespace tarvell::ui
