#pragma once
// The steps of the update framework, each usable on its own: versions and
// the feed, transfers, the signature check and unpacking. The updater runs
// them on its worker thread; tests and the benchmark call them directly.
#include "ui/platform/update_framework.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::ui::update_fw {

inline constexpr std::uint64_t kFeedCap = 1u << 20;          // 1 MiB
inline constexpr std::uint64_t kArchiveCap = 512ull << 20;   // 512 MiB

inline constexpr const char* kSignatureInvalid = "the update's signature is not valid";

// ---------------------------------------------------------------------------
// Versions and the feed

// Dot-separated decimal numbers ("1.2.0"); nothing for anything else.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// Numeric, a missing part counting as 0 ("1.2" == "1.2.0"). <0, 0, >0.
int compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

// The JSON feed: {"items": [{"version", "display_version", "description",
// "full_release_notes_url", "release_notes_url", "info_url",
// "archive": {"url", "length", "ed25519"}}]}.
std::expected<std::vector<AppcastItem>, std::string> parse_feed(std::string_view json);

// The newest item newer than `running` and not `skipped`.
std::optional<AppcastItem> newest_offer(const std::vector<AppcastItem>& items, std::string_view running,
                                        const std::optional<std::string>& skipped);

// The version the user skipped, from the framework's own state file.
std::optional<std::string> read_skipped_version(const std::filesystem::path& state_file);
std::expected<void, std::string> write_skipped_version(const std::filesystem::path& state_file,
                                                       std::string_view version);

// ---------------------------------------------------------------------------
// Transfers (libcurl; http and https only, redirects included)

struct Transfer {
  std::string url;
  std::uint64_t cap = kFeedCap;                    // more than this is an error
  std::optional<std::filesystem::path> ca_file;
  const std::atomic<bool>* cancel = nullptr;       // set: the transfer ends
  // Each piece as it arrives; false stops the transfer with `sink_error`.
  std::function<bool(std::string_view)> sink;
  std::string user_agent = "tarvell";
  std::chrono::milliseconds deadline{0};           // the whole transfer; 0: none
  std::string what = "the download";               // named when the deadline passes
};

// "the update server took longer than 30 s to send <what>".
std::string deadline_error(std::chrono::milliseconds deadline, std::string_view what);

// Blocks until the transfer ends. The error text is a short sentence.
std::expected<void, std::string> run_transfer(const Transfer& transfer);

// The whole body, at most `cap` bytes.
std::expected<std::string, std::string> fetch_text(Transfer transfer);

// Writes exactly `length` bytes into `dest` (created, never replaced),
// calling `on_piece` with each piece's size. On failure `dest` is removed.
std::expected<void, std::string> fetch_file(Transfer transfer, const std::filesystem::path& dest,
                                            std::uint64_t length,
                                            const std::function<void(std::uint64_t)>& on_piece);

// ---------------------------------------------------------------------------
// Verification and unpacking

// Strict base64 (padding required, no white space).
std::optional<std::string> base64_decode(std::string_view text);

// A read-only mapping of a whole file.
class MappedFile {
 public:
  static std::expected<MappedFile, std::string> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();
  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// True when `signature_b64` is a valid Ed25519 signature of `data` under
// `public_key_b64`.
bool verify_signature(std::span<const std::byte> data, std::string_view public_key_b64,
                      std::string_view signature_b64);

// Unpacks a tar.gz that holds exactly one <name>.app folder into `staging`
// (an empty folder of ours): no absolute paths, no "..", no writing through
// links, only files, folders and links, set-id bits cleared. The result must
// hold Contents/MacOS/<executable_name>. Gives the unpacked bundle's path.
std::expected<std::filesystem::path, std::string> unpack_bundle(std::span<const std::byte> archive,
                                                                const std::filesystem::path& staging,
                                                                std::string_view executable_name);

}  // namespace tarvell::ui::update_fw
