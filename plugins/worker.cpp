/*
 * Runs one plugin on a thread of its own. PluginWorker::spawn builds the state shared between
 * handle and thread, then the thread enters worker::run, which locks down a Lua machine, loads the
 * SDK and the plugin's main script, and hands over to Loop. Loop serves requests one at a time, so
 * Lua is entered from this thread alone, and it merges bursts of queries into the newest one still
 * wanted. The stop flag, the deadline cell and the announced flag are shared, so other threads can
 * end or watch a call. Dropping the handle signals the end but doesn't wait; WorkerExit reports
 * when the thread is done.
 */
#include "plugins/worker.h"

#include "base/read_file.h"

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "plugins/answers.h"
#include "plugins/builtin.h"
#include "plugins/sandbox.h"
#include "plugins/widget_deser.h"
#include "plugins/worker_context.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

namespace tarvell::plugins {

// ---- WorkerExit ----------------------------------------------------------------

void WorkerExit::set() {
  {
    // The flag changes under the mutex, so a waiter can't miss it between testing done_ and going
    // to sleep. The lock is gone before the notify, so a woken waiter doesn't run into it.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool WorkerExit::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool WorkerExit::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and a flag set before the wait began. On a timeout the
  // result is the current value of done_.
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

namespace worker {

namespace {

// One limit for the whole load: the SDK, the main script and the lookup of the API functions share
// these two seconds.
constexpr std::chrono::seconds kLoadDeadline{2};


std::size_t saturating_mib(std::uint64_t mb) {
  // Above this bound the shift would lose its top bits and give a small limit. For example, 64
  // becomes 67108864 bytes, while a value too large to shift becomes SIZE_MAX.
  if (mb > (SIZE_MAX >> 20)) return SIZE_MAX;
  return static_cast<std::size_t>(mb) << 20;
}

void send_batch(const domain::BatchSender& reply, std::string source, std::vector<domain::RankedResult> rows) {
  // Blocks this worker thread until the query's queue has room; a closed
  // queue drops the batch.
  (void)reply.send_blocking(domain::ResultBatch{std::move(source), std::move(rows)});
}

// Holds references to objects owned by worker::run or its caller, so it must not outlive that
// call. Nothing here locks around Lua, because a single thread runs the loop.
class Loop {
 public:
  Loop(Context& ctx, RequestReceiver& rx, ParkedSlot& parked, HomeQueries& home, WorkerBusy& busy)
      : ctx_(ctx), rx_(rx), parked_(parked), home_(home), busy_(busy) {}

  void run() {
    for (;;) {
      std::optional<Request> next = take();
      if (!next) return;
      if (std::holds_alternative<request::Shutdown>(*next)) return;
      // Told to stop (a reload while the user types): drain without running
      // Lua, so no call times out and no spurious alert is shown.
      if (ctx_.stopping()) continue;
      // What the result source reads to tell a worker stuck in one call.
      busy_.since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
      serve(std::move(*next));
      // Zero means that no request is being served; any other value is the start time of the
      // current one.
      busy_.since.store(0, std::memory_order_release);
    }
  }

 private:
  // Takes from the backlog first, then the queue, then the parked slot, and blocks only when all
  // three are empty. An empty result ends the loop.
  std::optional<Request> take() {
    if (!backlog_.empty()) {
      Request r = std::move(backlog_.front());
      backlog_.pop_front();
      return r;
    }
    std::optional<Request> parked;
    {
      // The queue is tested and the slot emptied under one lock, so whoever takes the same mutex
      // sees both steps as one.
      std::lock_guard lock(parked_.mutex);
      TryRecvResult got = rx_.try_recv();
      if (got.status == RecvStatus::Item) return std::move(got.item);
      if (got.status == RecvStatus::Disconnected) {
        // Moved into the outer local so that the discarded request is destroyed after the mutex is
        // released.
        parked = std::move(parked_.request);
        // Moving from an optional leaves it engaged, so without the reset the slot would still
        // seem to hold a request.
        parked_.request.reset();
        return std::nullopt;
      }
      if (parked_.request) {
        parked = std::move(parked_.request);
        parked_.request.reset();
      }
    }
    if (parked) return parked;
    // Reached with the mutex released, so waiting for work doesn't block anyone who wants to use
    // the slot.
    return rx_.recv();
  }

  // Shutdown has no branch here, because run() returns before it would be served.
  void serve(Request r) {
    std::visit(
        [this](auto&& req) {
          using T = std::decay_t<decltype(req)>;
          if constexpr (std::is_same_v<T, request::Query>) serve_query(std::move(req));
          else if constexpr (std::is_same_v<T, request::Activate>) serve_activate(std::move(req));
          else if constexpr (std::is_same_v<T, request::OpenTarget>) serve_open_target(req);
          else if constexpr (std::is_same_v<T, request::Command>) serve_command(req);
        },
        std::move(r));
  }

  TaskDoneGuard task_guard() const { return TaskDoneGuard(ctx_.announced, ctx_.extended, ctx_.alerts, ctx_.name()); }

  void serve_query(request::Query query) {
    // Coalescing: a burst of keystrokes runs only the newest text.
    for (;;) {
      // Empties the queue into the backlog without blocking. A disconnect just ends this loop; a
      // later take() meets it again once the backlog is used up.
      TryRecvResult got = rx_.try_recv();
      if (got.status != RecvStatus::Item) break;
      backlog_.push_back(std::move(*got.item));
    }
    // The newest query that is still wanted wins. Searches fan out on several
    // threads, so a cancelled query can reach the queue after the live one
    // that replaced it; it must not take the live one's place.
    auto dropped = [](const request::Query& q) {
      return q.reply.is_closed() || (q.cancel && q.cancel->is_cancelled());
    };
    // Stops at the first request that isn't a query, which keeps the order around it. With Q1 in
    // hand and Q2, Q3, Activate, Q4 in the backlog, all live, Q3 is served now, then Activate,
    // then Q4.
    while (!backlog_.empty() && is_query(backlog_.front())) {
      auto next = std::get<request::Query>(std::move(backlog_.front()));
      backlog_.pop_front();
      // A dropped query replaces the current one only if that is dropped too. A live Q1 followed
      // by a cancelled Q2 stays Q1.
      if (!dropped(next) || dropped(query)) query = std::move(next);
    }
    if (dropped(query)) return;  // the search was cancelled: no Lua at all
    if (query.started) {
      query.started->store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    }

    // Created only after the cancellation check, so a dropped query sends no TaskDone. From here
    // on, each return runs the guard, after any batch has been sent.
    TaskDoneGuard done = task_guard();
    // Pairs the text to run with the home query it came from. The second part is nullopt for typed
    // text and set, even if empty, for a home query.
    std::vector<std::pair<std::string, std::optional<std::string>>> runs;
    const std::string& typed = query.query.text;
    auto gate_typed = [&] {
      if (auto t = evaluate_gate(ctx_, typed, false)) runs.emplace_back(std::move(*t), std::nullopt);
    };
    if (!text::trim(typed).empty()) {
      gate_typed();
    } else {
      std::vector<std::string> homes = home_.snapshot();  // no lock held while Lua runs
      if (homes.empty()) {
        gate_typed();
      } else {
        for (const std::string& home : homes) {
          // An empty home query runs with empty text and skips the gate; the other home queries
          // run only if the gate returns a text.
          if (home.empty()) {
            runs.emplace_back(std::string(), std::string());
          } else if (auto t = evaluate_gate(ctx_, home, true)) {
            runs.emplace_back(std::move(*t), home);
          }
        }
      }
    }
    // The gate let nothing through, so an empty batch is the answer. Callbacks are cleared only
    // further down, so those of earlier results stay usable in this case.
    if (runs.empty()) {
      send_batch(query.reply, ctx_.name(), {});
      return;
    }

    (void)protected_call(ctx_.L, [&](lua_State*) { ctx_.callbacks.clear(); });
    std::vector<domain::RankedResult> answer;
    bool answered = false;
    // One budget and one deadline serve all runs of this query, so several home queries share the
    // allowance and the time instead of getting a full share each.
    widget_deser::WidgetBudget budget;
    {
      DeadlineGuard deadline = arm_deadline(ctx_.clock.deadline, ctx_.clock.epoch, after(query.timeout));
      ctx_.in_query->store(true);
      for (auto& [text_to_run, home] : runs) {
        if (auto rows = query_rows(ctx_, budget, text_to_run, home)) {
          // Separate from the row count: a run that returns no rows still counts as an answer,
          // while a query whose runs all fail sends no batch.
          answered = true;
          for (auto& row : *rows) answer.push_back(std::move(row));
        }
      }
      ctx_.in_query->store(false);
    }
    // The latch lives in the context, so a plugin with a wrong icon name is reported once and not
    // on every keystroke.
    if (budget.unknown_icon && !ctx_.unknown_icon_latch) {
      ctx_.unknown_icon_latch = true;
      log::warn(kLogTarget, "unknown icon name", {{"plugin", ctx_.name()}, {"icon", *budget.unknown_icon}});
      ctx_.alert_error("unknown icon \"" + *budget.unknown_icon + "\" (tarvell.icons() lists the set)");
    }
    if (answered) send_batch(query.reply, ctx_.name(), std::move(answer));
  }

  void serve_activate(request::Activate activate) {
    // Declared before the deadline guard, so it is destroyed after it and TaskDone goes out last.
    TaskDoneGuard done = task_guard();
    auto ref = ctx_.callbacks.find(activate.key);
    // Keys go stale when a later query clears the callbacks, so an unknown key is no error and is
    // dropped quietly.
    if (!ref) return;
    DeadlineGuard deadline = ctx_.arm_ms(ctx_.manifest->timeout_ms);
    std::optional<std::string> failure;
    auto ran = protected_call(ctx_.L, [&](lua_State* L) {
      lua_checkstack(L, 4);
      push_ref(L, *ref);
      if (!lua_isfunction(L, -1)) return;  // no longer fetchable: nothing to do
      // Pushes at most one value and returns how many, because call() needs the exact argument
      // count. Several paths still make one argument, a single table.
      int nargs = std::visit(
          [L](const auto& arg) -> int {
            using T = std::decay_t<decltype(arg)>;
            if constexpr (std::is_same_v<T, domain::activation::None>) {
              return 0;
            } else if constexpr (std::is_same_v<T, domain::activation::Bool>) {
              lua_pushboolean(L, arg.value);
              return 1;
            } else if constexpr (std::is_same_v<T, domain::activation::Paths>) {
              paths_table(L, arg.paths);
              return 1;
            } else {
              lua_pushlstring(L, arg.text.data(), arg.text.size());
              return 1;
            }
          },
          activate.argument);
      // Errors arrive in two ways: call() returns the callback's own, and protected_call reports
      // what is raised around it, such as while the argument is built. Both end up in `failure`.
      if (auto called = call(L, nargs, 0); !called) failure = called.error();
    });
    if (!ran) failure = ran.error();
    if (failure) {
      log::warn(kLogTarget, "callback failed", {{"plugin", ctx_.name()}, {"error", *failure}});
      // The log keeps the full text; the alert gets a version cut at 160.
      ctx_.alert_error(truncate(*failure, 160));
    }
  }

  void serve_open_target(const request::OpenTarget& open) {
    TaskDoneGuard done = task_guard();
    open_target(ctx_, open.id);
  }

  void serve_command(const request::Command& command) {
    TaskDoneGuard done = task_guard();
    run_command(ctx_, command.name);
  }

  Context& ctx_;
  RequestReceiver& rx_;
  ParkedSlot& parked_;
  HomeQueries& home_;
  WorkerBusy& busy_;
  // Requests pulled from the queue while queries were merged. take() empties it before reading the
  // queue again, so they are served ahead of later arrivals.
  std::deque<Request> backlog_;
};

}  // namespace

TaskDoneGuard::TaskDoneGuard(SharedFlag announced, SharedFlag extended, domain::AlertSender alerts,
                             std::string plugin)
    : announced_(std::move(announced)),
      extended_(std::move(extended)),
      alerts_(std::move(alerts)),
      plugin_(std::move(plugin)) {}

TaskDoneGuard::~TaskDoneGuard() {
  extended_->store(false);
  // exchange reads and clears the flag in one step, so an announced task sends TaskDone once and a
  // task that announced nothing sends none.
  if (announced_->exchange(false)) alerts_.send(domain::PluginAlert{plugin_, domain::alert::TaskDone{}});
}

std::string_view sdk_source() { return SDK_SOURCE; }

// Linux allows 15 bytes for a thread name plus the terminator, so 12 are left after the prefix.
// "clipboard-history" becomes "tp-clipboard-hi".
std::string os_thread_name(std::string_view plugin) {
  std::string name = "tp-";
  for (std::size_t i = 0; i < plugin.size();) {
    auto b = static_cast<unsigned char>(plugin[i]);
    // Reads the length of a UTF-8 character from its first byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0
    // gives 4. A stray continuation byte counts as 1, so the loop still moves on.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // Whole characters only: with 14 bytes used, a 2-byte character would make 16 and is left out,
    // not split.
    if (name.size() + len > 15 || i + len > plugin.size()) break;
    name.append(plugin.substr(i, len));
    i += len;
  }
  return name;
}

std::expected<void, std::string> run(std::shared_ptr<const PluginManifest> manifest, HostEnv env,
                                     domain::AlertSender alerts, RequestReceiver receiver,
                                     std::shared_ptr<ParkedSlot> parked, SharedFlag stop, SharedFlag announced,
                                     std::shared_ptr<TargetList> targets, std::shared_ptr<HomeQueries> home_queries,
                                     std::shared_ptr<WorkerBusy> busy) {
  // A caller may pass null; a private object then takes the writes, so no later use needs a check.
  if (!busy) busy = std::make_shared<WorkerBusy>();
  auto created = LuaMachine::create();
  if (!created) return std::unexpected(created.error());
  LuaMachine machine = std::move(*created);
  lua_State* L = machine.state();

  Context ctx(alerts);
  ctx.L = L;
  ctx.manifest = manifest;
  ctx.clock = DeadlineClock{std::chrono::steady_clock::now(), make_deadline_cell(), stop};
  ctx.announced = std::move(announced);
  ctx.extended = make_flag();
  ctx.in_query = make_flag();
  ctx.callbacks = Callbacks(L);
  // The closure holds its own copy of the clock, so the machine doesn't depend on the lifetime of
  // ctx.
  machine.set_expiry([clock = ctx.clock] { return clock.expired(); });

  // The machine dies with this frame; refs held by ctx die with it, unreleased.
  struct Forget {
    Context& c;
    // Locals die in reverse order: this runs first, then ctx, then the machine. By the time the
    // callbacks are destroyed they no longer hold references to give back.
    ~Forget() { c.callbacks.forget(); }
  } forget{ctx};

  std::optional<std::string> failure;
  // Folds an error returned by the body and one raised out of it into `failure`. That variable
  // isn't cleared between steps, so the caller has to return at the first false.
  auto step = [&](auto&& body) -> bool {
    auto ran = protected_call(L, [&](lua_State* s) {
      if (auto e = body(s); !e) failure = std::move(e.error());
    });
    if (!ran) failure = ran.error();
    return !failure;
  };

  bool ok = step([&](lua_State* s) -> std::expected<void, std::string> {
    // Leaves a function on top of the stack for lock_down to find at -1; the pop takes it off
    // again on success and failure alike.
    machine.push_expired_function();
    auto locked = sandbox::lock_down(s, -1);
    lua_pop(s, 1);
    if (!locked) return locked;
    lua_pushcfunction(s, &getter_function);
    ctx.getter_ref = luaL_ref(s, LUA_REGISTRYINDEX);
    lua_pushcfunction(s, &registrar_function);
    ctx.registrar_ref = luaL_ref(s, LUA_REGISTRYINDEX);
    return {};
  });
  if (!ok) return std::unexpected(*failure);

  // Set before the bindings and the plugin's code, so both count against it. A manifest value of 0
  // is raised to 1 MiB. If the limit can't be set, the worker logs a warning and carries on
  // without it.
  if (!machine.set_memory_limit(saturating_mib(std::max<std::uint64_t>(manifest->memory_limit_mb, 1)))) {
    log::warn(kLogTarget, "Lua memory limit unavailable on this build",
              {{"plugin", manifest->name}, {"error", "the machine runs on the build's own allocator"}});
  }

  // The bindings get the same deadline cell and flags that ctx holds, so what they change is seen
  // by the loop and reset by TaskDoneGuard.
  TaskContext task{manifest->task_timeout_ms, ctx.clock.deadline, ctx.announced, ctx.extended, ctx.in_query,
                   ctx.clock.epoch};
  ok = step([&](lua_State* s) -> std::expected<void, std::string> {
    return bindings::install(s, *manifest, std::move(env), alerts, task);
  });
  if (!ok) return std::unexpected(*failure);

  machine.install_count_hook();

  {
    DeadlineGuard load = arm_deadline(ctx.clock.deadline, ctx.clock.epoch, after(kLoadDeadline));
    // Runs before the main script in the same state, so whatever the SDK defines is in place when
    // the plugin's code starts.
    if (auto sdk = run_text(L, sdk_source(), "tarvell-sdk"); !sdk) return std::unexpected(sdk.error());
    auto main_text = read_file(manifest->main_path, kScriptCap);
    if (!main_text) return std::unexpected(main_text.error().reason);
    if (auto ran = run_text(L, *main_text, manifest->name); !ran) return std::unexpected(ran.error());

    // Still under the load deadline: an __index on the API table is plugin code too.
    ok = step([&](lua_State* s) -> std::expected<void, std::string> {
      lua_getglobal(s, "tarvell");
      if (!lua_istable(s, -1)) return std::unexpected(std::string("plugin did not install `tarvell` global"));
      int api = lua_gettop(s);
      // luaL_ref pops what it stores, so a copy is registered and the table stays at `api` for the
      // lookups below.
      lua_pushvalue(s, api);
      ctx.tarvell_ref = luaL_ref(s, LUA_REGISTRYINDEX);
      if (!get_field(ctx, api, "query") || !lua_isfunction(s, -1)) {
        return std::unexpected(std::string("plugin missing tarvell.query function"));
      }
      ctx.query_ref = luaL_ref(s, LUA_REGISTRYINDEX);
      // Optional, unlike query: a value that isn't a function is popped and treated as if evaluate
      // weren't defined.
      if (get_field(ctx, api, "evaluate")) {
        if (lua_isfunction(s, -1)) ctx.evaluate_ref = luaL_ref(s, LUA_REGISTRYINDEX);
        else lua_pop(s, 1);
      }
      return {};
    });
    if (!ok) return std::unexpected(*failure);
  }

  if (manifest->trigger.is_evaluator() && ctx.evaluate_ref == LUA_NOREF) {
    log::warn(kLogTarget,
              "trigger is `evaluator` but plugin did not define tarvell.evaluate \u2014 treating every query as a "
              "match (fail-open)",
              {{"plugin", manifest->name}});
  }
  if (manifest->targets) harvest_targets(ctx, *targets);

  busy->epoch = ctx.clock.epoch;
  busy->deadline = ctx.clock.deadline;
  // Published last with release order, so a thread that reads `loaded` as true with acquire also
  // sees the epoch and deadline written just before.
  busy->loaded.store(true, std::memory_order_release);
  Loop loop(ctx, receiver, *parked, *home_queries, *busy);
  loop.run();
  return {};
}

}  // namespace worker

// ---- PluginWorker ----------------------------------------------------------------

std::expected<PluginWorker, std::error_code> PluginWorker::spawn(PluginManifest manifest, HostEnv env,
                                                                 const domain::AlertSender& alerts,
                                                                 ThreadStarter start_thread) {
  auto [sender, receiver] = request_queue(kMailboxCapacity);
  PluginWorker w;
  // Copied here because the manifest is moved away a few statements later.
  w.name_ = manifest.name;
  w.targets_ = std::make_shared<TargetList>();
  w.home_queries_ = std::make_shared<HomeQueries>();
  w.stop_ = make_flag();
  SharedFlag announced = make_flag();
  auto parked = std::make_shared<ParkedSlot>();
  w.manifest_ = std::make_shared<const PluginManifest>(std::move(manifest));
  auto allowance = base::duration_from_ms(w.manifest_->task_timeout_ms);
  auto busy = std::make_shared<WorkerBusy>();
  // Shares `announced` and `busy` with the thread, which lets the watch judge from outside whether
  // the worker is stuck.
  auto watch = std::make_shared<StallWatch>(w.name_, std::chrono::duration_cast<std::chrono::nanoseconds>(allowance),
                                            announced, StallWatch::Clock{}, busy);
  w.mailbox_ = std::make_unique<Mailbox>(sender, parked, watch);
  w.exit_ = std::make_shared<WorkerExit>();

  // Owns everything the thread uses, so the thread can go on after the PluginWorker is gone. The
  // alert sender is there twice because worker::run consumes the first.
  struct Body {
    std::shared_ptr<const PluginManifest> manifest;
    HostEnv env;
    domain::AlertSender alerts;
    RequestReceiver receiver;
    std::shared_ptr<ParkedSlot> parked;
    SharedFlag stop;
    SharedFlag announced;
    std::shared_ptr<TargetList> targets;
    std::shared_ptr<HomeQueries> home_queries;
    std::shared_ptr<WorkerBusy> busy;
    std::string name;
    domain::AlertSender exit_alerts;
    std::shared_ptr<WorkerExit> exit;
  };
  // The unique_ptr sits in a shared_ptr so that the lambda stays copyable, and so that a failed
  // start can empty it from outside.
  auto body = std::make_shared<std::unique_ptr<Body>>(std::make_unique<Body>(
      Body{w.manifest_, std::move(env), alerts, std::move(receiver), parked, w.stop_, announced, w.targets_,
           w.home_queries_, std::move(busy), w.name_, alerts, w.exit_}));

  auto thread_main = [body] {
    // The first call takes the body out; a second call would find nothing and return.
    std::unique_ptr<Body> b = std::move(*body);
    if (!b) return;
    // Kept outside the inner scope, so set() comes after the other locals are gone and a waiter
    // knows that the worker has let go of them.
    std::shared_ptr<WorkerExit> exit = b->exit;
    {
      std::string os_name = worker::os_thread_name(b->name);
      pthread_setname_np(pthread_self(), os_name.c_str());
      // These copies are taken first, because the call below moves the fields of the body away and
      // the body is then destroyed.
      std::string name = b->name;
      domain::AlertSender exit_alerts = b->exit_alerts;
      SharedFlag stop = b->stop;
      std::shared_ptr<ParkedSlot> parked = b->parked;
      auto result = worker::run(std::move(b->manifest), std::move(b->env), std::move(b->alerts),
                                std::move(b->receiver), std::move(b->parked), std::move(b->stop),
                                std::move(b->announced), std::move(b->targets), std::move(b->home_queries),
                                std::move(b->busy));
      b.reset();
      {
        // A query parked after the loop ended would otherwise hold its batch
        // queue open until the handle is dropped.
        std::optional<Request> left;
        std::lock_guard lock(parked->mutex);
        left.swap(parked->request);
      }
      if (!result) {
        log::error(worker::kLogTarget, "plugin worker exited",
                   {{"plugin", name}, {"error", result.error()}});
        // A worker being dropped fails on purpose; that is no news for the user.
        if (!stop->load(std::memory_order_acquire)) {
          exit_alerts.send(domain::PluginAlert::error(name, worker::truncate(result.error(), 160)));
        }
      }
    }
    exit->set();
  };

  try {
    w.thread_ = start_thread ? start_thread(thread_main) : std::thread(thread_main);
  } catch (const std::system_error& e) {
    // Nothing was started: release everything, no worker exists.
    body->reset();
    w.stop_->store(true);
    w.mailbox_.reset();
    return std::unexpected(e.code());
  }
  // Filled only once the thread exists, so a failed start has no sender through which to send
  // Shutdown.
  w.sender_.emplace(std::move(sender));
  return w;
}

PluginWorker& PluginWorker::operator=(PluginWorker&& other) noexcept {
  if (this != &other) {
    // Ends the worker held so far; assigning over a thread that is still joinable would terminate
    // the process.
    shut_down();
    name_ = std::move(other.name_);
    sender_ = std::move(other.sender_);
    // A moved-from optional stays engaged, so without the reset the other object's destructor
    // would try to send Shutdown through an empty sender.
    other.sender_.reset();
    mailbox_ = std::move(other.mailbox_);
    stop_ = std::move(other.stop_);
    targets_ = std::move(other.targets_);
    home_queries_ = std::move(other.home_queries_);
    manifest_ = std::move(other.manifest_);
    thread_ = std::move(other.thread_);
    exit_ = std::move(other.exit_);
  }
  return *this;
}

PluginWorker::~PluginWorker() { shut_down(); }

// The order matters: the stop flag comes first, so requests still queued are drained without
// running Lua, and then Shutdown wakes a loop that waits for work. Calling it again does nothing
// more, since the members it uses are empty by then.
void PluginWorker::shut_down() {
  if (stop_) stop_->store(true, std::memory_order_release);
  if (sender_) {
    (void)sender_->try_send(Request{request::Shutdown{}});
    sender_.reset();
  }
  // The mailbox holds another copy of the sender, so the queue can't close until both are gone.
  // That matters when the queue was full and Shutdown didn't fit.
  mailbox_.reset();
  // Detached, not joined, so dropping the handle doesn't wait for a running Lua call to end.
  if (thread_.joinable()) thread_.detach();
}

}  // namespace tarvell::plugins
