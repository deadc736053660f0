// The built-in plugins as the product loads them: the table's texts written
// into plugins/bundled/ of a temporary data folder, PluginRegistry::load_on
// over both roots, real worker threads, queries through the plugin result
// source and activations through the registry.
#include <gtest/gtest.h>

#include "base/read_file.h"
#include "persistence/sqlite_plugin_state.h"
#include "plugins/builtin.h"
#include "plugins/builtin_test_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace tarvell::plugins {
namespace {

using namespace testing;

// Under this style 1024 is shown as "1.024" and 3.5 as "3,5", so the two separators swap roles. A
// test that mixed up shown and copied text would therefore fail here.
NumberStyle comma_decimals() {
  NumberStyle style;
  style.decimal_separator = ",";
  style.group_separator = ".";
  style.min_grouping_digits = 1;
  return style;
}

// The separators stay at NumberStyle's defaults. The convert cases rely on this style to show
// 1609.34 as "1,609.34".
NumberStyle english() {
  NumberStyle style;
  style.min_grouping_digits = 1;
  return style;
}

class BuiltinTest : public BuiltinFixture {
 protected:
  // The base fixture is set up first, then the plugin texts are written under bundled_root(). No
  // worker is started here: a test that needs one calls start() itself, so it can first choose a
  // number style or replace env_.state.
  void SetUp() override {
    BuiltinFixture::SetUp();
    write_builtin_plugins(bundled_root());
  }
};

// Guards against the compiled-in table drifting from the source files. An unreadable file becomes
// "<unreadable>", so it shows up as a mismatch under the plugin's name and the loop goes on to the
// next row.
TEST_F(BuiltinTest, TheTableHoldsTheFilesByteForByteInOrder) {
  std::vector<std::string> names;
  fs::path dir = TARVELL_BUILTIN_DIR;
  for (const auto& row : BUILTIN_PLUGINS) {
    SCOPED_TRACE(row.name);
    names.emplace_back(row.name);
    EXPECT_EQ(read_file(dir / row.name / "manifest.toml", 1 << 20).value_or("<unreadable>"), row.manifest);
    EXPECT_EQ(read_file(dir / row.name / "main.lua", 1 << 20).value_or("<unreadable>"), row.script);
  }
  // The order is compared as well as the set, so adding, removing or moving a plugin in the table
  // means changing this list too.
  EXPECT_EQ(names, (std::vector<std::string>{"calculator", "clock", "showcase", "settings", "convert", "currency",
                                             "color", "keys", "chrome", "theme", "prefs", "pin"}));
  EXPECT_EQ(read_file(dir / "sdk.lua", 1 << 20).value_or("<unreadable>"), SDK_SOURCE);
}

TEST_F(BuiltinTest, EveryPluginLoadsFromTheBundledRootAndAnswersWithKnownIcons) {
  start();
  // Equal counts mean that no table entry was dropped while loading and that nothing extra was
  // picked up.
  EXPECT_EQ(names().size(), BUILTIN_PLUGINS.size());
  // A sample, not the full set: clock, settings, keys, theme and pin are not queried here and are
  // covered by the load, icon and error checks below. "eur to eur" converts a currency to itself,
  // which gives a row without asking a rate service.
  const std::vector<std::pair<std::string, std::string>> probes = {
      {"calculator", "6 * 7"}, {"convert", "1 cm to in"}, {"color", "#3b82f6"},
      {"showcase", "showcase"}, {"showcase", "showcase icon"}, {"currency", "eur to eur"}, {"prefs", "prefs"},
      {"chrome", "ch"}};
  for (const auto& [plugin, text] : probes) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(query(plugin, text).empty());
  }
  // This runs after the probes so that errors raised while answering are counted along with those
  // from loading. The streamed [0] is evaluated only if the assertion fails, and then the list has
  // an element.
  for (const auto& p : registry_->plugins()) {
    SCOPED_TRACE(p->name());
    EXPECT_TRUE(p->icon_glyph().has_value()) << "the manifest's icon is not in the set";
    EXPECT_EQ(p->dir.parent_path(), bundled_root());
    EXPECT_TRUE(errors_of(p->name()).empty()) << errors_of(p->name())[0];
  }
  EXPECT_TRUE(errors_containing("unknown icon").empty());
}

// Runs one list of queries under both styles. The style may change what is shown, but neither how
// the query is read nor what the first action copies.
TEST_F(BuiltinTest, CalculatorUnderTwoNumberStyles) {
  struct Case {
    std::string query;
    std::string question;  // "" = no row
    std::string plain_style;
    std::string comma_style;
    std::string copied;
  };
  // Results carry 14 significant digits: 7 + pi is 10.14159265358979..., shown as 10.14159265359
  // once the trailing zero is gone. Exponent forms keep their dot under both styles. "-2 ^ 2" is
  // -4 because the power binds tighter than the sign. "5 --3" must be 5 - (-3) = 8, although "--"
  // starts a comment in Lua. No row comes from a lone number or constant, a result that is not a
  // finite number, or text outside the arithmetic, such as "os.exit()". A comma separates
  // arguments and is never a decimal sign, so "3,5" gives nothing.
  const std::vector<Case> cases = {
      {"6 * 7", "6 * 7", "42", "42", "42"},
      {"(3 + 4) / 2", "(3 + 4) / 2", "3.5", "3,5", "3.5"},
      {"2 ^ 10", "2 ^ 10", "1,024", "1.024", "1024"},
      {"sqrt(2) * 10", "sqrt(2) * 10", "14.142135623731", "14,142135623731", "14.142135623731"},
      {"max(3, 7) + pi", "max(3, 7) + pi", "10.14159265359", "10,14159265359", "10.14159265359"},
      {"cal 5 + 5", "5 + 5", "10", "10", "10"},
      {"  -2 ^ 2 ", "-2 ^ 2", "-4", "-4", "-4"},
      {"7 % 3", "7 % 3", "1", "1", "1"},
      {"max(3,5)", "max(3,5)", "5", "5", "5"},
      {"1.5e3 + 1", "1.5e3 + 1", "1,501", "1.501", "1501"},
      {"2 ^ 60", "2 ^ 60", "1.1529215046068e+18", "1.1529215046068e+18", "1.1529215046068e+18"},
      {"0.0000001 * 1", "0.0000001 * 1", "1e-07", "1e-07", "1e-07"},
      {"5 --3", "5 --3", "8", "8", "8"},
      {"2---1", "2---1", "1", "1", "1"},
      {"2026", ""}, {"pi", ""}, {"sqrt", ""}, {"3,5", ""}, {"max(3,5),1", ""}, {"(1,2)", ""},
      {"1/0", ""}, {"0/0", ""}, {"5 % 0", ""}, {"sqrt(-1)", ""}, {"0x10 + 1", ""}, {"os.exit()", ""},
      {"print(1)", ""}, {"(2)(3)", ""}, {"cal hello", ""}, {"-5", ""}, {"1e-3", ""}, {"1 + ", ""},
      {"x = 1", ""}, {"\"a\" .. 1", ""},
  };
  for (bool comma : {false, true}) {
    SCOPED_TRACE(comma ? "\",\" \".\" style" : "default style");
    // The style is handed over in start(), so changing it takes a new registry. The result source
    // is let go before the registry is stopped, and start() then brings both into use again.
    source_.reset();
    stop_registry();
    start(comma ? comma_decimals() : NumberStyle());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query);
      auto rows = query("calculator", c.query);
      if (c.question.empty()) {
        EXPECT_TRUE(rows.empty()) << ids(rows).size();
        continue;
      }
      // A failed ASSERT leaves the whole test, so later cases and the second style are not run. It
      // has to be fatal because rows[0] is read next.
      ASSERT_EQ(rows.size(), 1u);
      std::string shown = comma ? c.comma_style : c.plain_style;
      EXPECT_EQ(row_of(rows[0]).id, "calculator:result");
      EXPECT_EQ(labels_of(rows[0]), (std::vector<std::string>{c.question + " =", shown}));
      EXPECT_EQ(copied_by(rows[0]), c.copied);
      // The second action copies the whole equation with the number as shown, while the first
      // copies the plain number. For "2 ^ 10" under the comma style that is "2 ^ 10 = 1.024"
      // against "1024".
      EXPECT_EQ(copied_by(rows[0], 1), c.question + " = " + shown);
    }
  }
  EXPECT_TRUE(errors_of("calculator").empty());
}

TEST_F(BuiltinTest, ConvertAnswersItsUnits) {
  struct Case {
    std::string query;
    std::string id;  // "" = no row
    std::vector<std::string> labels;
    std::string copied;
  };
  // Values are rounded to six significant digits: 1.5 / 2.54 = 0.59055118... gives 0.590551, and
  // (100 - 32) * 5 / 9 gives 37.7778. The copied text has neither unit nor grouping. Unit names
  // are matched in any case and the id holds them in lower case, so "32 F TO C" gives
  // "convert:f->c". Units of different kinds, such as cm and lb, give no row, and neither does a
  // connecting word other than "to" or "in".
  const std::vector<Case> cases = {
      {"1.5 cm to in", "convert:cm->in", {"1.5 cm =", "0.590551 in"}, "0.590551"},
      {"1.5 cm in in", "convert:cm->in", {"1.5 cm =", "0.590551 in"}, "0.590551"},
      {"1 mi to m", "convert:mi->m", {"1 mi =", "1,609.34 m"}, "1609.34"},
      {"100 f to c", "convert:f->c", {"100 °F =", "37.7778 °C"}, "37.7778"},
      {"90 min in h", "convert:min->h", {"90 min =", "1.5 h"}, "1.5"},
      {"32 F TO C", "convert:f->c", {"32 °F =", "0 °C"}, "0"},
      {"0 c to f", "convert:c->f", {"0 °C =", "32 °F"}, "32"},
      {"-40 f to c", "convert:f->c", {"-40 °F =", "-40 °C"}, "-40"},
      {"0 k to c", "convert:k->c", {"0 K =", "-273.15 °C"}, "-273.15"},
      {"conv 2 kg to lb", "convert:kg->lb", {"2 kg =", "4.40925 lb"}, "4.40925"},
      {" 3Cups to ml ", "convert:cups->ml", {"3 cups =", "709.765 ml"}, "709.765"},
      {"1000000000000000 km to mm", "convert:km->mm", {"1e+15 km =", "1e+21 mm"}, "1e+21"},
      {"1 mm to mi", "convert:mm->mi", {"1 mm =", "6.21371e-07 mi"}, "6.21371e-07"},
      {"5 cm to lb", ""}, {"5 parsec to m", ""}, {"1.2.3 cm to in", ""}, {"5 cm lb", ""}, {"cm to in", ""},
      {"5 cm from in", ""},
  };
  start(english());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = query("convert", c.query);
    if (c.id.empty()) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(row_of(rows[0]).id, c.id);
    EXPECT_EQ(labels_of(rows[0]), c.labels);
    EXPECT_EQ(copied_by(rows[0]), c.copied);
  }
  EXPECT_TRUE(errors_of("convert").empty());
}

TEST_F(BuiltinTest, ColorInspectsHexColours) {
  struct Case {
    std::string query;
    // An empty `shades` does not mean that no shades are expected: five rows are still required,
    // but the shade labels are left unchecked.
    std::vector<std::string> main;  // labels of the main row; empty = no rows
    std::vector<std::string> shades = {};
  };
  // Lighter moves each channel towards 255 and darker scales it towards 0. For #3b82f6, red is 59:
  // 40% lighter is 59 + 196 * 0.4 = 137 (89), and 40% darker is 59 * 0.6 = 35 (23). The alpha cc
  // is 204 / 255 = 0.80. Three digits are doubled, so "color bad" becomes #bbaadd, while plain
  // "bad" has neither the keyword nor "#" and stays an ordinary word.
  const std::vector<Case> cases = {
      {"#3b82f6", {"#3b82f6", "rgb(59, 130, 246) · hsl(217, 91%, 60%)"}, {"#89b4fa", "#629bf8", "#2f68c5", "#234e94"}},
      {"  #fff ", {"#ffffff", "rgb(255, 255, 255) · hsl(0, 0%, 100%)"}},
      {"#3b82f6cc", {"#3b82f6cc", "rgba(59, 130, 246, 0.80) · hsla(217, 91%, 60%, 0.80)"}},
      {"color bad", {"#bbaadd", "rgb(187, 170, 221) · hsl(260, 43%, 77%)"}},
      {"#000000", {"#000000", "rgb(0, 0, 0) · hsl(0, 0%, 0%)"}},
      {"#00ff00", {"#00ff00", "rgb(0, 255, 0) · hsl(120, 100%, 50%)"}},
      {"#ff00ff", {"#ff00ff", "rgb(255, 0, 255) · hsl(300, 100%, 50%)"}},
      {"bad", {}}, {"decade", {}}, {"#12345", {}}, {"#ggg", {}}, {"# 123", {}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = query("color", c.query);
    if (c.main.empty()) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"color:" + c.main[0], "color:shade:1", "color:shade:2",
                                                  "color:shade:3", "color:shade:4"}));
    EXPECT_EQ(labels_of(rows[0]), c.main);
    std::vector<float> scores;
    for (const auto& r : rows) scores.push_back(r.score);
    // The scores fall in steps of 0.01, which keeps the main colour first and the shades in order
    // from lightest to darkest.
    EXPECT_EQ(scores, (std::vector<float>{1.0f, 0.99f, 0.98f, 0.97f, 0.96f}));
    const std::vector<std::string> names = {"lighter 40%", "lighter 20%", "darker 20%", "darker 40%"};
    for (std::size_t i = 0; i < c.shades.size(); ++i) {
      EXPECT_EQ(labels_of(rows[i + 1]), (std::vector<std::string>{c.shades[i], names[i]}));
    }
    EXPECT_EQ(copied_by(rows[0]), c.main[0]);
    // The second action copies the rgb part alone, so the expected text is cut at the separator:
    // "rgb(59, 130, 246)" for #3b82f6.
    EXPECT_EQ(copied_by(rows[0], 1), c.main[1].substr(0, c.main[1].find(" · ")));
    EXPECT_FALSE(row_of(rows[0]).keep_open);
  }
  // The swatch is opaque whatever the alpha.
  auto rows = query("color", "#3b82f6cc");
  ASSERT_FALSE(rows.empty());
  // Relies on the swatch being the first cell. std::get throws if the widget or the cell is of
  // another kind, which fails the test.
  const auto& cells = std::get<domain::widget::Row>(row_of(rows[0]).widget.kind).children;
  const auto& canvas = std::get<domain::widget::Canvas>(cells.at(0).kind);
  ASSERT_EQ(canvas.commands.size(), 1u);
  const auto& circle = std::get<domain::canvas::Circle>(canvas.commands[0].kind);
  EXPECT_EQ(circle.fill, "#3b82f6");
  EXPECT_EQ(circle.stroke, "#8080807f");
}

TEST_F(BuiltinTest, ColorAloneReadsTheClipboard) {
  start();
  struct Case {
    std::optional<std::string> clipboard;
    std::string id;  // "" = no rows
  };
  // Surrounding whitespace is trimmed and the "#" may be missing, since the bare word "color"
  // already says what is meant. An absent clipboard text and an empty one are separate cases, and
  // both must give no rows.
  const std::vector<Case> cases = {{"#123456", "color:#123456"}, {" 123456\n", "color:#123456"},
                                   {"hello", ""}, {std::nullopt, ""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clipboard.value_or("<none>"));
    board_->put(c.clipboard);
    auto rows = query("color", "color");
    if (c.id.empty()) {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(row_of(rows[0]).id, c.id);
    }
  }
}

// The first widget of `kind` among the row's cells.
template <class Kind>
const Kind* cell_of(const domain::RankedResult& r) {
  // Looks at direct children only, not at nested rows. Null means either that the row's widget is
  // not a Row or that no cell has this kind. The pointer refers into `r`, so it must not outlive
  // it.
  const auto* row = std::get_if<domain::widget::Row>(&row_of(r).widget.kind);
  if (row == nullptr) return nullptr;
  for (const auto& c : row->children) {
    if (const auto* k = std::get_if<Kind>(&c.kind)) return k;
  }
  return nullptr;
}

TEST_F(BuiltinTest, ShowcaseAnswersItsDemoRows) {
  start();
  const std::vector<std::string> demos = {"label", "row", "column", "spread", "table", "icon", "button", "toggle",
                                          "canvas", "sparkline", "trend", "trendline", "image", "markdown",
                                          "actions", "pin", "task"};
  auto all = query("showcase", "showcase");
  std::vector<std::string> expected_ids;
  std::vector<float> expected_scores;
  // Scores follow the position in the list: "label" gets 0.99, "row" 0.98, and "task", the
  // seventeenth, 0.83. The sum is done in double and then narrowed, because the comparison below
  // is exact.
  for (std::size_t i = 0; i < demos.size(); ++i) {
    expected_ids.push_back("showcase:" + demos[i]);
    expected_scores.push_back(static_cast<float>(1.0 - (i + 1) / 100.0));
  }
  expected_ids.insert(expected_ids.end(), {"showcase:item", "showcase:nav"});
  expected_scores.insert(expected_scores.end(), {0.5f, 0.49f});
  EXPECT_EQ(ids(all), expected_ids);
  std::vector<float> scores;
  for (const auto& r : all) scores.push_back(r.score);
  EXPECT_EQ(scores, expected_scores);
  // Bounded by both sizes, because the id check above does not stop the test and a short answer
  // must not be indexed past its end.
  for (std::size_t i = 0; i < demos.size() && i < all.size(); ++i) {
    SCOPED_TRACE(demos[i]);
    EXPECT_TRUE(row_of(all[i]).keep_open);
    auto labels = labels_of(all[i]);
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels[0], fmt::format("{:<10}", demos[i]));  // the caption lines the rows up
  }

  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::string notice = {};  // the empty row's text
  };
  // A filter may match part of a name, so "trend" finds two rows. "icon" and "icons" followed by a
  // word search the glyphs instead, and the word must stand apart: "iconic" is looked up as a
  // widget name and finds none. A miss gives one notice row that quotes the search text.
  const std::vector<Case> cases = {
      {"showcase spark", {"showcase:sparkline"}},
      {"widgets spark", {"showcase:sparkline"}},
      {"showcase   TABLE ", {"showcase:table"}},
      {"showcase item", {"showcase:item"}},
      {"showcase nav", {"showcase:nav"}},
      {"showcase trend", {"showcase:trend", "showcase:trendline"}},
      {"showcase xyz", {"empty"}, "No widget named 'xyz'"},
      {"showcase iconic", {"empty"}, "No widget named 'iconic'"},
      {"showcase icon cog", {"showcase:icon:cog-6-tooth"}},
      {"showcase icons  moon ", {"showcase:icon:moon"}},
      {"showcase icons xyz", {"empty"}, "No icon named like 'xyz'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = query("showcase", c.query);
    EXPECT_EQ(ids(rows), c.ids);
    if (!c.notice.empty() && !rows.empty()) EXPECT_EQ(labels_of(rows[0]), std::vector<std::string>{c.notice});
  }

  auto spread = query("showcase", "showcase spread");
  ASSERT_EQ(spread.size(), 1u);
  EXPECT_TRUE(std::get<domain::widget::Row>(row_of(spread[0]).widget.kind).spread);
  EXPECT_EQ(labels_of(spread[0]), (std::vector<std::string>{"spread    ", "left", "right ›"}));

  auto item = query("showcase", "showcase item");
  ASSERT_EQ(item.size(), 1u);
  EXPECT_EQ(labels_of(item[0]), (std::vector<std::string>{"item      tarvell.item",
                                                          "icon + title + subtitle + one action, in one call"}));
  ASSERT_EQ(row_of(item[0]).actions.size(), 1u);
  EXPECT_EQ(row_of(item[0]).actions[0].label, "Wave");
  auto nav = query("showcase", "showcase nav");
  ASSERT_EQ(nav.size(), 1u);
  ASSERT_EQ(row_of(nav[0]).actions.size(), 1u);
  EXPECT_EQ(row_of(nav[0]).actions[0].invocation, domain::invocation::Complete{"showcase sparkline"});
  EXPECT_TRUE(errors_of("showcase").empty());
}

TEST_F(BuiltinTest, ShowcaseListsEveryIconWithItsOwnGlyph) {
  start();
  for (const std::string text : {"showcase icon", "showcase icons"}) {
    SCOPED_TRACE(text);
    auto rows = query("showcase", text);
    // One heading row plus 33 glyphs. Adding a glyph to the set changes this number.
    ASSERT_EQ(rows.size(), 34u);
    EXPECT_EQ(row_of(rows[0]).id, "showcase:icon");
    EXPECT_EQ(rows[0].score, 1.0f);
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const auto& row = row_of(rows[i]);
      // Row 0 is the heading, so row i belongs to glyph i - 1. The rows must therefore come in the
      // index order of domain::Icon.
      auto glyph = domain::Icon::from_index(static_cast<std::uint8_t>(i - 1));
      ASSERT_TRUE(glyph);
      EXPECT_EQ(row.id, "showcase:icon:" + std::string(glyph->name()));
      EXPECT_EQ(row.icon, glyph);
      EXPECT_EQ(labels_of(rows[i]), std::vector<std::string>{std::string(glyph->name())});
      EXPECT_TRUE(row.keep_open);
    }
  }
  EXPECT_TRUE(errors_containing("unknown icon").empty());
}

TEST_F(BuiltinTest, ShowcaseStateButtonInTheStoreToggleInTheMachine) {
  auto db = persistence::Db::open(base_ / "tarvell.db");
  ASSERT_TRUE(db);
  // The store has to be in place before start(), so that the worker gets the database-backed state
  // from the beginning.
  env_.state = std::make_shared<persistence::SqlitePluginState>(*db);
  start();
  // Asks anew on each call and takes the last label, which is where these demos put their status.
  // The "<no row>" fallback makes a missing answer fail the comparison instead of indexing an
  // empty list.
  auto status_of = [&](const std::string& name) {
    auto rows = query("showcase", "showcase " + name);
    auto labels = rows.empty() ? std::vector<std::string>{} : labels_of(rows[0]);
    return labels.empty() ? std::string("<no row>") : labels.back();
  };
  // Each answer replaces the callbacks of the one before, so every click
  // uses the row of the latest query.
  auto click = [&](const std::string& name, auto&& callback_in, domain::ActivationArg arg) {
    // The ASSERTs here leave the lambda, not the test. After a failed click the test goes on, and
    // the status check that follows reports the missing change.
    auto rows = query("showcase", "showcase " + name);
    ASSERT_EQ(rows.size(), 1u);
    std::string key = callback_in(rows[0]);
    ASSERT_FALSE(key.empty());
    registry_->activate("showcase", key, std::move(arg));
  };
  auto button = [](const domain::RankedResult& r) {
    const auto* b = cell_of<domain::widget::Button>(r);
    return b ? b->callback : std::string();
  };
  EXPECT_EQ(status_of("button"), "  stored clicks: 0");
  for (int i = 1; i <= 2; ++i) {
    click("button", button, domain::activation::None{});
    std::string want = "  stored clicks: " + std::to_string(i);
    // The click is handled on the worker thread, so its effect is polled for. Each poll is itself
    // a query and replaces the callbacks, which is why click() fetches its own row.
    EXPECT_TRUE(eventually([&] { return status_of("button") == want; })) << status_of("button");
  }

  auto toggle = query("showcase", "showcase toggle");
  ASSERT_EQ(toggle.size(), 1u);
  ASSERT_NE(cell_of<domain::widget::Toggle>(toggle[0]), nullptr);
  EXPECT_FALSE(cell_of<domain::widget::Toggle>(toggle[0])->value);
  click("toggle", [](const domain::RankedResult& r) { return cell_of<domain::widget::Toggle>(r)->callback; },
        domain::activation::Bool{true});
  EXPECT_TRUE(eventually([&] { return status_of("toggle") == "  -> on"; })) << status_of("toggle");
  // The rows fetched earlier are a snapshot from before the click, so the new toggle value is
  // visible only in a fresh answer.
  toggle = query("showcase", "showcase toggle");
  ASSERT_EQ(toggle.size(), 1u);
  EXPECT_TRUE(cell_of<domain::widget::Toggle>(toggle[0])->value);

  EXPECT_EQ(status_of("actions"), "  last: none");
  auto actions = query("showcase", "showcase actions");
  ASSERT_EQ(actions.size(), 1u);
  // Copied, because later queries produce new rows with new callbacks.
  const auto acts = row_of(actions[0]).actions;
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_EQ(acts[0].label, "Primary (Enter)");
  EXPECT_EQ(acts[2].invocation, domain::invocation::Complete{"showcase sparkline"});
  click("actions", [](const domain::RankedResult& r) { return callback_of(row_of(r).actions.at(1)); },
        domain::activation::None{});
  EXPECT_TRUE(eventually([&] { return status_of("actions") == "  last: second"; })) << status_of("actions");

  // A new worker: the count and the last action come back from the database, the toggle does not.
  registry_->reload();
  // Expected after the reload: 2 clicks and "second" from the store, and "off" because the
  // toggle's value was held in the replaced machine.
  EXPECT_EQ(status_of("button"), "  stored clicks: 2");
  EXPECT_EQ(status_of("toggle"), "  -> off");
  EXPECT_EQ(status_of("actions"), "  last: second");
  EXPECT_TRUE(errors_of("showcase").empty());
}

}  // namespace
}  // namespace tarvell::plugins
