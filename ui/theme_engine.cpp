/*
 * Composes the launcher's theme from a base theme, the user's theme.toml and the user's theme.lua,
 * in that order, so later layers win. rebuild picks the base and creates the Lua VMs; compose then
 * rereads the TOML files, evaluates the VMs, resolves image paths after each layer and loads the
 * images through a cache under a shared size budget. Failures become problem texts and composition
 * carries on without the failed part. A fingerprint of the inputs and problems lets compose return
 * nothing when the result would repeat the last one.
 */
#include "ui/theme_engine.h"

#include "base/drop_notice.h"
#include "base/hash.h"
#include "base/read_file.h"
#include "base/text.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace tarvell::ui {

namespace fs = std::filesystem;

namespace {

// The error's own text, as the theme's problems have always shown it.
std::string reason_text(const ReadFileError& e) {
  return e.kind == ReadFileError::Kind::Os ? std::error_code(e.os_error, std::generic_category()).message() : e.reason;
}

// The user's theme.toml or theme.lua that is there but cannot be read: named
// with its path, since nothing else in the window points at it.
std::string user_layer_unreadable(const ReadFileError& e) {
  return fmt::format("{} unreadable — skipped: {}", fs::path(e.path).filename().string(), e.message());
}

// A theme file through the bounded reader. A missing file is no layer and
// silent; one that cannot be read (a FIFO, a device, a folder, too large) is
// a problem the first time only, so reloads do not repeat it while it stays.
// `problem` makes the problem's text from the error.
template <class Problem>
std::optional<std::string> read_text(const fs::path& path, std::vector<std::string>& problems, Problem problem) {
  auto read = read_file(path, kConfigCap);
  if (read) {
    // A successful read clears the record, so a later failure of the same path is reported again.
    forget_drop(path);
    return std::move(*read);
  }
  const ReadFileError& e = read.error();
  // A missing file stops at the first half of the condition, so it is never recorded as told.
  if ((e.kind != ReadFileError::Kind::Os || e.os_error != ENOENT) && first_told(path, e.reason))
    problems.push_back(problem(e));
  return std::nullopt;
}

// The fingerprint's input, hashed once at the end. Every text is followed by
// one 0xFF byte, which never occurs in UTF-8, so texts cannot run together.
class Fingerprint {
 public:
  void text(std::string_view s) {
    buf_.append(s);
    buf_.push_back(static_cast<char>(0xFF));
  }
  void u64(std::uint64_t v) {
    // Lowest byte first whatever the machine's byte order: 0x0102 is stored as 02 01 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void u32(std::uint32_t v) { u64(v); }
  // Hashes the bit pattern, so even 0.0 and -0.0 count as different.
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  std::uint64_t finish() const { return xxh3_64(buf_); }

 private:
  std::string buf_;
};

void feed_spec(Fingerprint& fp, const ImageSpec& s) {
  fp.text(s.file.string());
  // The flag goes in before the optional values, so no slice and a slice of four zeros give
  // different input.
  fp.u32(s.slice ? 1 : 0);
  if (s.slice) {
    fp.f32(s.slice->top);
    fp.f32(s.slice->right);
    fp.f32(s.slice->bottom);
    fp.f32(s.slice->left);
  }
  fp.u32(static_cast<std::uint32_t>(s.fit));
  fp.f32(s.opacity);
  fp.f32(s.scale);
  fp.u32(s.anchored ? 1 : 0);
  fp.u32(s.problem ? 1 : 0);
  if (s.problem) fp.text(*s.problem);
}

void feed_key(Fingerprint& fp, const ImageKey& k) {
  // Normalized as in ImageKey's equality: "a/./b.png" and "a/b.png" are equal keys and must hash
  // alike.
  fp.text(k.path.lexically_normal().string());
  fp.u32(k.modified ? 1 : 0);
  if (k.modified) {
    fp.u64(static_cast<std::uint64_t>(k.modified->sec));
    fp.u32(k.modified->nsec);
  }
  fp.u64(k.length);
  fp.u32(k.opacity_bits);
}

std::string dropped(Surface s, std::string_view why) {
  return fmt::format("theme image '{}' dropped: {}", skin::surface_key(s), why);
}

}  // namespace

ImageKey ImageKey::of(const ImageSpec& spec) {
  ImageKey key;
  key.path = spec.file;
  struct stat st {};
  // If stat fails, the key keeps no modification time and the default length; the load reports the
  // actual problem later.
  if (::stat(spec.file.c_str(), &st) == 0) {
    key.modified = Time{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    key.length = static_cast<std::uint64_t>(st.st_size);
  }
  // Opacity is part of the key, so one file used at two opacities takes two cache entries.
  key.opacity_bits = std::bit_cast<std::uint32_t>(spec.opacity);
  return key;
}

bool ImageKey::operator==(const ImageKey& o) const {
  return modified == o.modified && length == o.length && opacity_bits == o.opacity_bits &&
         path.lexically_normal() == o.path.lexically_normal();
}

// Covers the same four fields as operator==. A field added to one has to be added to the other, or
// equal keys could land in different buckets.
std::size_t ImageKeyHash::operator()(const ImageKey& k) const {
  Fingerprint fp;
  feed_key(fp, k);
  return static_cast<std::size_t>(fp.finish());
}

namespace theme_setup {

bool is_safe_theme_name(std::string_view name) {
  // An empty name would find "themes/.toml".
  if (name.empty() || name.front() == '.') return false;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end after the
  // backslash.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Resolves images against the folder of the layer that named them, so it runs after each layer and
// before the next. Specs already anchored are skipped and keep their earlier folder. One that
// cannot be anchored is removed, leaving that surface without an image.
void anchor_images(Theme& theme, const fs::path& folder, std::vector<std::string>& problems) {
  for (Surface s : kSurfaces) {
    auto& slot = theme.images[s];
    if (!slot || slot->anchored) continue;
    ImageSpec resolved = *slot;
    if (auto r = resolved.anchor(folder); r) {
      slot = std::move(resolved);
    } else {
      slot.reset();
      problems.push_back(dropped(s, r.error()));
    }
  }
}

}  // namespace theme_setup

// Only stores the sources; no file is read before rebuild.
ThemeEngine::ThemeEngine(ThemeSources sources)
    : theme_name_(std::move(sources.theme_name)),
      themes_dir_(std::move(sources.themes_dir)),
      theme_toml_(std::move(sources.theme_toml)),
      theme_lua_(std::move(sources.theme_lua)) {}

std::vector<std::string> ThemeEngine::rebuild() {
  std::vector<std::string> problems;
  // Forgets the last result, so the next compose returns a theme even if nothing in it changed.
  last_fingerprint_.reset();
  const std::string& name = theme_name_;

  if (name == "dark" || name == "light") {
    base_ = Builtin{};
  } else {
    struct Candidate {
      fs::path file, folder;
    };
    std::optional<Candidate> found;
    // A name is joined into a path only when it cannot leave themes/.
    if (theme_setup::is_safe_theme_name(name)) {
      // The first regular file wins: for "ocean" that is ocean.toml, ocean.lua, ocean/theme.toml,
      // then ocean/theme.lua. The second member is the folder its image paths start from.
      const Candidate candidates[] = {
          {themes_dir_ / (name + ".toml"), themes_dir_},
          {themes_dir_ / (name + ".lua"), themes_dir_},
          {themes_dir_ / name / "theme.toml", themes_dir_ / name},
          {themes_dir_ / name / "theme.lua", themes_dir_ / name},
      };
      for (const auto& c : candidates) {
        std::error_code ec;
        // With the error code argument a failed lookup does not throw and counts as not found.
        if (fs::is_regular_file(c.file, ec)) {
          found = c;
          break;
        }
      }
    }
    if (!found) {
      problems.push_back(fmt::format("unknown theme '{}' (no built-in, nothing in themes/) — using dark", name));
      // compose passes the unknown name to Theme::named, which falls back to dark.
      base_ = Builtin{};
    } else {
      base_folder_ = found->folder;
      if (found->file.extension() == ".toml") {
        // Only the path is kept. compose reads the text each time, so TOML edits show without a
        // rebuild, while Lua source is loaded here and needs one.
        base_ = Toml{found->file};
      } else {
        auto source = read_text(found->file, problems, [&](const ReadFileError& e) {
          return fmt::format("theme '{}' failed to load — using dark: {}", name, reason_text(e));
        });
        // The empty error stands for a failed read, which read_text has already dealt with; the
        // check on source below avoids a second problem.
        std::expected<plugins::ThemeVm, std::string> vm =
            source ? plugins::ThemeVm::create(*source) : std::unexpected(std::string());
        if (vm) {
          base_ = Lua{std::make_shared<plugins::ThemeVm>(std::move(*vm))};
        } else {
          if (source) problems.push_back(fmt::format("theme '{}' failed to load — using dark: {}", name, vm.error()));
          // Makes compose start from dark without going through Theme::named and its warning.
          base_ = Missing{};
        }
      }
    }
  }

  // Cleared first, so a theme.lua that was deleted or no longer loads does not leave its old VM in
  // use.
  overlay_.reset();
  if (auto source = read_text(theme_lua_, problems, user_layer_unreadable)) {
    auto vm = plugins::ThemeVm::create(*source);
    if (vm) overlay_ = std::make_shared<plugins::ThemeVm>(std::move(*vm));
    else problems.push_back(fmt::format("theme.lua dropped — rendering base + theme.toml: {}", vm.error()));
  }
  return problems;
}

std::optional<ThemeEngine::Composed> ThemeEngine::compose() {
  std::vector<std::string> problems;
  const std::string& name = theme_name_;
  // Taken once, so both Lua layers evaluate against the same context.
  domain::ThemeCtx ctx = plugins::theme_lua::ctx_now(name);
  Fingerprint fp;
  fp.text(name);

  // Base layer
  Theme theme;
  if (std::holds_alternative<Builtin>(base_)) {
    theme = Theme::named(name);
  } else if (auto* toml = std::get_if<Toml>(&base_)) {
    // Dark is the starting point for a file theme: it fills what the file leaves out and remains
    // if the file cannot be applied.
    theme = Theme::dark();
    if (auto text = read_text(toml->path, problems, [&](const ReadFileError& e) {
          return fmt::format("theme '{}' unreadable — using dark: {}", name, reason_text(e));
        })) {
      fp.text(*text);
      if (auto r = Theme::apply_toml_str(theme, *text); !r)
        problems.push_back(fmt::format("theme '{}' failed to parse — using dark: {}", name, r.error()));
    }
  } else if (auto* lua = std::get_if<Lua>(&base_)) {
    theme = Theme::dark();
    auto value = lua->vm->eval(ctx);
    if (!value) {
      problems.push_back(fmt::format("theme '{}' eval failed — using dark: {}", name, value.error()));
    } else {
      // Hashes the evaluated value, not the source, so a script that answers differently for a new
      // context counts as a change and one that repeats its answer does not.
      fp.text(value->dump());
      if (auto r = Theme::apply_value(theme, *value); !r)
        problems.push_back(fmt::format("theme '{}' not theme-shaped — using dark: {}", name, r.error()));
    }
  } else {
    theme = Theme::dark();
  }
  theme_setup::anchor_images(theme, base_folder_, problems);

  // The user's theme.toml
  if (auto text = read_text(theme_toml_, problems, user_layer_unreadable)) {
    fp.text(*text);
    if (auto r = Theme::apply_toml_str(theme, *text); !r)
      problems.push_back(fmt::format("theme.toml skipped: {}", r.error()));
    theme_setup::anchor_images(theme, theme_toml_.parent_path(), problems);
  }

  // The user's theme.lua
  if (overlay_) {
    auto value = overlay_->eval(ctx);
    if (!value) {
      problems.push_back(fmt::format("theme.lua skipped — rendering base + theme.toml: {}", value.error()));
    } else {
      fp.text(value->dump());
      if (auto r = Theme::apply_value(theme, *value); !r)
        problems.push_back(fmt::format("theme.lua skipped — rendering base + theme.toml: {}", r.error()));
    }
    theme_setup::anchor_images(theme, theme_lua_.parent_path(), problems);
  }

  // Images, in surface order, through the cache and under the budget.
  decode_time_ = std::chrono::nanoseconds(0);
  // Collects the images used in this pass and replaces the cache at the end, so entries no surface
  // uses any more are let go.
  std::unordered_map<ImageKey, std::shared_ptr<const SkinImage>, ImageKeyHash> fresh;
  std::uint64_t total = 0;
  for (Surface s : kSurfaces) {
    const auto& decl = theme.images[s];
    if (!decl) continue;
    // The file is examined on every pass; a new modification time or length gives a new key and so
    // a new decode.
    ImageKey key = ImageKey::of(*decl);
    std::shared_ptr<const SkinImage> found;
    // Set when an earlier surface in this pass already paid for the image, so sharing costs the
    // budget once.
    bool counted = false;
    if (auto it = fresh.find(key); it != fresh.end()) {
      found = it->second;
      counted = true;
    } else if (auto old = cache_.find(key); old != cache_.end()) {
      // A cached image skips decoding but is still counted below, so the budget gives the same
      // verdict as on the first load.
      found = old->second;
    } else {
      // The total can pass the budget, and the unsigned subtraction would then wrap to a huge
      // allowance.
      std::uint64_t left = total >= skin::kDecodedBudget ? 0 : skin::kDecodedBudget - total;
      auto started = std::chrono::steady_clock::now();
      auto loaded = skin::load_within(*decl, left);
      decode_time_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
      ++decodes_;
      if (!loaded) {
        // A header that declares more than the budget has left counts as if
        // it had been decoded, so later images are judged as before.
        if (loaded.error().over_budget) total += loaded.error().declared_bytes;
        problems.push_back(dropped(s, loaded.error().message));
        continue;
      }
      found = *loaded;
    }
    if (!counted) {
      // Four bytes per pixel, widened first so the product is computed in 64 bits. A 2048 by 2048
      // image takes 16 MiB, so four of them reach 64 MiB exactly and still pass the test below. A
      // dropped image stays in the total, so further new images are dropped too.
      total += static_cast<std::uint64_t>(found->width) * found->height * 4;
      if (total > skin::kDecodedBudget) {
        problems.push_back(dropped(
            s, fmt::format("{}: this theme's images pass 64 MiB decoded", text::from_utf8_lossy(decl->file.string()))));
        continue;
      }
    }
    // Only images that are kept feed the fingerprint here; dropped ones enter it through their
    // problem text.
    feed_spec(fp, *decl);
    feed_key(fp, key);
    // Each surface gets its own copy, because two surfaces may show the same image with different
    // slice, fit or scale. The cached one stays unchanged.
    auto own = std::make_shared<SkinImage>(*found);
    own->slice = decl->slice;
    own->fit = decl->fit;
    own->scale = decl->scale;
    theme.skins[s] = std::shared_ptr<const SkinImage>(std::move(own));
    // Comes last because it moves key and found away. If the key is already there, the existing
    // entry stays.
    fresh.emplace(std::move(key), std::move(found));
  }
  cache_ = std::move(fresh);

  fp.u64(problems.size());
  // Problems are part of the result, so one that appears or goes away yields a new theme even when
  // the colours are the same.
  for (const auto& p : problems) fp.text(p);
  std::uint64_t print = fp.finish();
  if (last_fingerprint_ && *last_fingerprint_ == print) return std::nullopt;
  last_fingerprint_ = print;
  return Composed{std::move(theme), std::move(problems)};
}

}  // namespace tarvell::ui
