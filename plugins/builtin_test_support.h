#pragma once
// Test support for the built-in plugins as the product loads them: plugin
// folders under plugins/bundled/ of a temporary data folder, real workers,
// queries through the plugin result source and activations through the
// registry; the pasteboard (a system edge) is a text in memory.
#include "plugins/host_test_support.h"
#include "plugins/result_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvell::plugins::testing {

class MemoryPasteboard final : public Pasteboard {
 public:
  std::expected<void, std::string> copy(const std::string& text) override {
    std::lock_guard lock(mutex_);
    text_ = text;
    return {};
  }
  std::optional<std::string> get() override {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void put(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

inline const domain::PluginRow& row_of(const domain::RankedResult& r) { return std::get<domain::PluginRow>(r.item); }

// The built-in row of `name`; fails the test when the table has none.
inline const BuiltinPlugin& builtin_row(std::string_view name) {
  for (const auto& row : BUILTIN_PLUGINS) {
    if (row.name == name) return row;
  }
  ADD_FAILURE() << "no built-in plugin " << name;
  return BUILTIN_PLUGINS.front();
}

// Writes one plugin folder as the shell writes the built-in ones.
inline void write_plugin_texts(const fs::path& root, std::string_view name, std::string_view manifest,
                               std::string_view script) {
  fs::path dir = root / std::string(name);
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.toml", std::ios::binary) << manifest;
  std::ofstream(dir / "main.lua", std::ios::binary) << script;
}

// `text` with the one line that begins with `start` replaced by `line`; a
// start found no time or more than once (a renamed constant) fails the test.
inline std::string replace_line_once(const std::string& text, std::string_view start, std::string_view line) {
  std::size_t at = text.find(start);
  if (at == std::string::npos || (at != 0 && text[at - 1] != '\n') || text.find(start, at + 1) != std::string::npos) {
    ADD_FAILURE() << "expected exactly one line starting with " << start;
    return text;
  }
  std::size_t end = text.find('\n', at);
  return text.substr(0, at) + std::string(line) + text.substr(end);
}

inline std::string replace_once(const std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    ADD_FAILURE() << "expected exactly one " << from;
    return text;
  }
  return text.substr(0, at) + std::string(to) + text.substr(at + from.size());
}

struct PluginTexts {
  std::string manifest;
  std::string script;
};

// The shipped currency plugin with its two rate-service addresses replaced
// and, when `local`, "network:local" added to its permissions; nothing else
// changes. The shipped constants name public services over TLS.
inline PluginTexts currency_pointed_at(std::string_view series_base, std::string_view table_base, bool local = true) {
  const auto& row = builtin_row("currency");
  std::string script(row.script);
  script = replace_line_once(script, "local SERIES_BASE = \"https://",
                             std::string("local SERIES_BASE = \"").append(series_base).append("\""));
  script = replace_line_once(script, "local TABLE_BASE = \"https://",
                             std::string("local TABLE_BASE = \"").append(table_base).append("\""));
  std::string manifest(row.manifest);
  if (local) manifest = replace_once(manifest, "\"network\"", "\"network\", \"network:local\"");
  return {std::move(manifest), std::move(script)};
}

class BuiltinFixture : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    env_.pasteboard = board_;
  }

  void TearDown() override {
    source_.reset();  // it holds the registry
    HostFixture::TearDown();
  }

  void start(NumberStyle style = NumberStyle()) {
    env_ = env_.with_numbers(std::move(style));
    load();
    source_.emplace(registry_);
  }

  void restart() {
    source_.reset();
    stop_registry();
    load();
    source_.emplace(registry_);
  }

  // The rows `plugin` answers to `text`, best first.
  std::vector<domain::RankedResult> query(const std::string& plugin, const std::string& text) {
    std::vector<domain::RankedResult> out;
    for (auto& batch : run_source(runtime_, *source_, text)) {
      for (auto& r : batch.results) {
        if (row_of(r).plugin == plugin) out.push_back(std::move(r));
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    return out;
  }

  static std::vector<std::string> ids(const std::vector<domain::RankedResult>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(row_of(r).id.value_or("<none>"));
    return out;
  }

  static std::string callback_of(const domain::NamedAction& action) {
    const auto* cb = std::get_if<domain::invocation::Callback>(&action.invocation.kind);
    return cb ? cb->key : std::string();
  }

  // Runs the row's action `index` through the registry.
  void take_action(const domain::RankedResult& r, std::size_t index = 0) {
    const auto& row = row_of(r);
    ASSERT_LT(index, row.actions.size());
    registry_->activate(row.plugin, callback_of(row.actions[index]), domain::activation::None{});
  }

  // Runs the row's action `index` and waits for the text it copies.
  std::string copied_by(const domain::RankedResult& r, std::size_t index = 0) {
    board_->put(std::nullopt);
    if (index >= row_of(r).actions.size()) {
      ADD_FAILURE() << "the row has no action " << index;
      return "<no action>";
    }
    take_action(r, index);
    EXPECT_TRUE(eventually([&] { return board_->get().has_value(); })) << "nothing was copied";
    return board_->get().value_or("<nothing>");
  }

  std::shared_ptr<MemoryPasteboard> board_ = std::make_shared<MemoryPasteboard>();
  async::Runtime runtime_{2};
  std::optional<PluginResultSource> source_;
};

}  // namespace tarvell::plugins::testing
