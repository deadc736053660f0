#pragma once
// The plain value records every part exchanges: queries, result rows,
// applications, indexed files, glyphs, usage rows, plugin widgets and actions.
// All of them are owned values that copy across tasks and threads.
#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvell::domain {

// ---------------------------------------------------------------------------
// Query

struct SearchQuery {
  std::string text{};        // trimmed query field content; empty means the home view
  std::string normalized{};  // `text` lower-cased (full Unicode mapping)

  // Trims `input` by Unicode white space and lower-cases it.
  static SearchQuery create(std::string_view input);

  bool operator==(const SearchQuery&) const = default;
};

// ---------------------------------------------------------------------------
// Applications and files

struct AppId {
  std::uint64_t value = 0;

  // XXH3-64 of the path's text, invalid UTF-8 replaced by U+FFFD first.
  static AppId from_path(const std::filesystem::path& path);
  // The database keeps the same 64 bits as a signed integer.
  static AppId from_i64(std::int64_t stored) { return AppId{static_cast<std::uint64_t>(stored)}; }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(value); }
  // Unsigned decimal text, as usage keys hold it.
  std::string to_string() const;

  auto operator<=>(const AppId&) const = default;
};

// Display-name cleaning of Application::create: drops invisible formatting
// characters, turns control characters into spaces, trims white space.
std::string clean_display_name(std::string name);

struct Application {
  std::filesystem::path path{};
  std::string display_name{};
  std::optional<std::string> bundle_id{};
  std::optional<std::filesystem::path> icon_path{};
  std::optional<std::string> version{};
  AppId id{};

  static Application create(std::filesystem::path path, std::string display_name,
                            std::optional<std::string> bundle_id,
                            std::optional<std::filesystem::path> icon_path,
                            std::optional<std::string> version);

  bool operator==(const Application&) const = default;
};

// Walked file paths as plain text, packed end to end in one buffer: a rebuild
// carries a million of them, and a string per path costs about twice the text
// (a std::filesystem::path several times more). Paths are only appended and
// read back.
class FilePaths {
 public:
  class const_iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const FilePaths* owner, std::size_t at) : owner_(owner), at_(at) {}
    std::string_view operator*() const { return (*owner_)[at_]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { auto old = *this; ++at_; return old; }
    bool operator==(const const_iterator&) const = default;

   private:
    const FilePaths* owner_ = nullptr;
    std::size_t at_ = 0;
  };

  FilePaths() = default;
  FilePaths(std::initializer_list<std::string_view> paths);
  template <class Range>
    requires std::convertible_to<std::ranges::range_reference_t<const Range&>, std::string_view>
  explicit FilePaths(const Range& paths) {
    for (const auto& p : paths) push_back(p);
  }

  // Throws std::length_error past 4 GiB of text in all.
  void push_back(std::string_view path);
  void reserve(std::size_t paths, std::size_t bytes = 0);
  std::string_view operator[](std::size_t i) const {
    const std::uint32_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // What the list holds on the heap.
  std::size_t capacity_bytes() const { return text_.capacity() + ends_.capacity() * sizeof(std::uint32_t); }

  bool operator==(const FilePaths&) const = default;

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;  // where each path ends in text_
};

struct IndexedFile {
  std::filesystem::path path{};
  std::string name{};  // last normal, valid-UTF-8 component; empty otherwise

  static IndexedFile create(std::filesystem::path path);
  // The `name` that create gives `path`.
  static std::string name_of(std::string_view path);

  bool operator==(const IndexedFile&) const = default;
};

// ---------------------------------------------------------------------------
// Built-in glyphs

struct Icon {
  enum class Glyph : std::uint8_t {
    AdjustmentsHorizontal, ArrowPath, ArrowsRightLeft, Banknotes, Calculator, Camera,
    CheckCircle, Clock, Cog6Tooth, ComputerDesktop, CursorArrowRays, ExclamationTriangle,
    EyeSlash, FolderOpen, GlobeAlt, InformationCircle, Key, Link, Microphone, Moon,
    PaintBrush, Pin, Power, PuzzlePiece, ShieldCheck, Squares2x2, Tarvell, Sun, Swatch,
    UserCircle, VideoCamera, Wifi, Window,
  };
  static constexpr std::size_t kCount = 33;
  static constexpr std::array<std::string_view, kCount> kNames = {
      "adjustments-horizontal", "arrow-path", "arrows-right-left", "banknotes",
      "calculator", "camera", "check-circle", "clock", "cog-6-tooth", "computer-desktop",
      "cursor-arrow-rays", "exclamation-triangle", "eye-slash", "folder-open", "globe-alt",
      "information-circle", "key", "link", "microphone", "moon", "paint-brush", "pin",
      "power", "puzzle-piece", "shield-check", "squares-2x2", "tarvell", "sun", "swatch",
      "user-circle", "video-camera", "wifi", "window",
  };

  Glyph glyph = Glyph::AdjustmentsHorizontal;

  // Exact, case-sensitive lookup of the whole text.
  static std::optional<Icon> from_name(std::string_view name);
  // Glyph at `index` in the fixed order; nothing when out of range.
  static std::optional<Icon> from_index(std::size_t index);
  std::size_t index() const { return static_cast<std::size_t>(glyph); }
  std::string_view name() const { return kNames[index()]; }
  // Glyph 26 is drawn from the program's own icon.
  bool is_product_mark() const { return glyph == Glyph::Tarvell; }

  auto operator<=>(const Icon&) const = default;
};

// ---------------------------------------------------------------------------
// Usage

enum class UsageKind : std::uint8_t { App, File };

// "app" / "file".
std::string_view to_key(UsageKind kind);
std::optional<UsageKind> usage_kind_from_key(std::string_view key);

struct UsageEntry {
  std::string key{};  // decimal AppId for App, the path for File
  std::uint64_t launches = 0;
  std::int64_t last_launch = 0;  // Unix seconds
  UsageKind kind = UsageKind::App;

  // A negative stored count reads as 0.
  static std::uint64_t launches_from_stored(std::int64_t stored) {
    return stored < 0 ? 0 : static_cast<std::uint64_t>(stored);
  }

  bool operator==(const UsageEntry&) const = default;
};

// ---------------------------------------------------------------------------
// Menu-bar commands

struct MenuCommand {
  std::string plugin{};
  std::string command{};
  std::string label{};

  auto operator<=>(const MenuCommand&) const = default;
};

// ---------------------------------------------------------------------------
// Updater answers

enum class UpdateChoice : std::uint8_t { Check, Install, Later, Skip, Relaunch, Notes, Highlights };

// "check", "install", "later", "skip", "relaunch", "notes", "highlights".
std::string_view to_key(UpdateChoice choice);
std::optional<UpdateChoice> update_choice_from_key(std::string_view key);

// ---------------------------------------------------------------------------
// Invocations and actions

namespace invocation {
struct Callback { std::string key{}; bool operator==(const Callback&) const = default; };
struct Command { std::string name{}; bool operator==(const Command&) const = default; };
struct Complete { std::string text{}; bool operator==(const Complete&) const = default; };
struct Target { std::string id{}; bool operator==(const Target&) const = default; };
struct Pick { std::string key{}; bool operator==(const Pick&) const = default; };
struct Capture { std::string key{}; bool operator==(const Capture&) const = default; };
struct Agent {
  std::string provider{};
  std::string prompt{};
  bool operator==(const Agent&) const = default;
};
struct NewConversation { bool operator==(const NewConversation&) const = default; };
struct Update { UpdateChoice choice = UpdateChoice::Check; bool operator==(const Update&) const = default; };
}  // namespace invocation

// What activating a row or action asks for.
struct PluginInvocation {
  using Kind = std::variant<invocation::Callback, invocation::Command, invocation::Complete,
                            invocation::Target, invocation::Pick, invocation::Capture,
                            invocation::Agent, invocation::NewConversation, invocation::Update>;
  Kind kind{};

  PluginInvocation() = default;
  PluginInvocation(invocation::Callback v) : kind(std::move(v)) {}
  PluginInvocation(invocation::Command v) : kind(std::move(v)) {}
  PluginInvocation(invocation::Complete v) : kind(std::move(v)) {}
  PluginInvocation(invocation::Target v) : kind(std::move(v)) {}
  PluginInvocation(invocation::Pick v) : kind(std::move(v)) {}
  PluginInvocation(invocation::Capture v) : kind(std::move(v)) {}
  PluginInvocation(invocation::Agent v) : kind(std::move(v)) {}
  PluginInvocation(invocation::NewConversation v) : kind(v) {}
  PluginInvocation(invocation::Update v) : kind(v) {}

  // Stable identity across re-queries: "command:{}", "agent:{}:{}", ...
  std::string key() const;

  bool operator==(const PluginInvocation&) const = default;
};

// An action offered on a plugin row; the first of a row is its primary one.
struct NamedAction {
  std::string plugin{};
  PluginInvocation invocation{};
  std::string label{};

  bool operator==(const NamedAction&) const = default;
};

// A widget button's action, or a plugin-declared one, before it is bound to a row.
struct PluginAction {
  std::string label{};
  PluginInvocation invocation{};

  // A Callback invocation with a fresh random version-4 UUID as its key.
  static PluginAction create(std::string label);

  bool operator==(const PluginAction&) const = default;
};

// ---------------------------------------------------------------------------
// Canvas drawing commands (coordinates in plugin pixels, origin top left)

namespace canvas {
struct Line {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::string color{};
  float width = 0;
  bool operator==(const Line&) const = default;
};
struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  std::optional<std::string> fill{};
  std::optional<std::string> stroke{};
  bool operator==(const Rect&) const = default;
};
struct Text {
  float x = 0, y = 0;
  std::string text{};
  float size = 0;
  std::string color{};
  bool operator==(const Text&) const = default;
};
struct Circle {
  float cx = 0, cy = 0, r = 0;
  std::optional<std::string> fill{};
  std::optional<std::string> stroke{};
  bool operator==(const Circle&) const = default;
};
}  // namespace canvas

struct CanvasCmd {
  using Kind = std::variant<canvas::Line, canvas::Rect, canvas::Text, canvas::Circle>;
  Kind kind{};

  CanvasCmd() = default;
  CanvasCmd(canvas::Line v) : kind(std::move(v)) {}
  CanvasCmd(canvas::Rect v) : kind(std::move(v)) {}
  CanvasCmd(canvas::Text v) : kind(std::move(v)) {}
  CanvasCmd(canvas::Circle v) : kind(std::move(v)) {}

  // The "op" value: "line", "rect", "text", "circle".
  std::string_view op() const;

  bool operator==(const CanvasCmd&) const = default;
};

// ---------------------------------------------------------------------------
// Widgets

// Encoded image bytes, shared and never changed.
using ImageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct PluginWidget;

namespace widget {
struct Label {
  std::string text{};
  std::optional<std::string> color{};  // hex colour text
  bool bold = false;
  bool muted = false;
  bool small = false;
  bool pulse = false;  // breathing status text; set only by the agent source
  bool operator==(const Label&) const = default;
};
struct Button {
  std::string label{};
  std::string callback{};       // key of the plugin callback it runs
  bool pick_folders = false;  // the callback first receives folders the user picks
  bool operator==(const Button&) const = default;
};
struct Toggle {
  std::string label{};
  std::string callback{};  // receives the new state
  bool value = false;
  bool operator==(const Toggle&) const = default;
};
struct Row {
  std::vector<PluginWidget> children{};
  bool spread = false;  // the last child goes to the far edge
  bool operator==(const Row&) const;
};
struct Column {
  std::vector<PluginWidget> children{};
  bool operator==(const Column&) const;
};
struct Table {
  std::vector<std::string> headers{};
  std::vector<std::vector<std::string>> rows{};
  bool operator==(const Table&) const = default;
};
struct Image {
  std::variant<ImageBytes, std::filesystem::path> image{};
  // Bytes compare by content, not by handle.
  bool operator==(const Image& other) const;
};
struct Icon {
  std::optional<domain::Icon> icon{};  // none for a name that matched no glyph
  bool muted = false;
  bool operator==(const Icon&) const = default;
};
struct Canvas {
  float width = 0;
  float height = 0;
  std::vector<CanvasCmd> commands{};
  bool operator==(const Canvas&) const = default;
};
struct Markdown {
  std::string source{};  // CommonMark
  // Set only by the agent source for streamed replies: the byte offset before
  // which the text counts as already revealed, and the length of the streamed
  // text proper (a caret may follow it).
  std::optional<std::size_t> reveal_from{};
  std::optional<std::size_t> stream_len{};
  bool operator==(const Markdown&) const = default;
};
}  // namespace widget

// A widget tree; a widget owns its children.
struct PluginWidget {
  using Kind = std::variant<widget::Label, widget::Button, widget::Toggle, widget::Row,
                            widget::Column, widget::Table, widget::Image, widget::Icon,
                            widget::Canvas, widget::Markdown>;
  static constexpr std::array<std::string_view, 10> kKindNames = {
      "label", "button", "toggle", "row", "column", "table", "image", "icon", "canvas", "markdown"};

  Kind kind{};

  PluginWidget() = default;
  PluginWidget(widget::Label v) : kind(std::move(v)) {}
  PluginWidget(widget::Button v) : kind(std::move(v)) {}
  PluginWidget(widget::Toggle v) : kind(std::move(v)) {}
  PluginWidget(widget::Row v) : kind(std::move(v)) {}
  PluginWidget(widget::Column v) : kind(std::move(v)) {}
  PluginWidget(widget::Table v) : kind(std::move(v)) {}
  PluginWidget(widget::Image v) : kind(std::move(v)) {}
  PluginWidget(widget::Icon v) : kind(std::move(v)) {}
  PluginWidget(widget::Canvas v) : kind(std::move(v)) {}
  PluginWidget(widget::Markdown v) : kind(std::move(v)) {}

  // The kind's name as plugins write it ("label", "button", ...).
  std::string_view kind_name() const { return kKindNames[kind.index()]; }

  bool operator==(const PluginWidget&) const = default;
};

// ---------------------------------------------------------------------------
// Result rows

// A row made by a plugin, or by a built-in source in the plugin row form.
struct PluginRow {
  std::string plugin{};              // owner: plugin name or built-in owner ("updates")
  std::vector<NamedAction> actions{};  // first is the primary one; may be empty
  std::optional<std::string> id{};
  std::optional<std::string> query{};  // the query text a plugin answered
  PluginWidget widget{};
  bool ranked = false;     // competes by score; clear: an answer row shown on top
  bool keep_open = false;  // after the action, stay open and query again
  std::optional<Icon> icon{};

  bool operator==(const PluginRow&) const = default;
};

// App, File, Plugin, in this order.
using RankedItem = std::variant<Application, IndexedFile, PluginRow>;

// Application and file rows count as ranked.
inline bool is_ranked(const RankedItem& item) {
  const auto* row = std::get_if<PluginRow>(&item);
  return row == nullptr || row->ranked;
}

struct RankedResult {
  RankedItem item{};
  float score = 0;  // in [0, 1], higher is better

  bool operator==(const RankedResult&) const = default;
};

// One source's answer to one query.
struct ResultBatch {
  std::string source{};  // source id, or the plugin name for forwarded plugin batches
  std::vector<RankedResult> results{};

  bool operator==(const ResultBatch&) const = default;
};

// NaN becomes 0, everything else is clamped to [0, 1].
inline float clamp_score(float s) {
  if (!(s == s)) return 0.0f;
  return s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s);
}

}  // namespace tarvell::domain

template <>
struct std::hash<tarvell::domain::AppId> {
  std::size_t operator()(const tarvell::domain::AppId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};

template <>
struct std::hash<tarvell::domain::Icon> {
  std::size_t operator()(const tarvell::domain::Icon& icon) const noexcept {
    return std::hash<std::size_t>{}(icon.index());
  }
};

// UsageKind is an enumeration; std::hash<UsageKind> is the standard one.
