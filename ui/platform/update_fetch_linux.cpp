// Transfers over libcurl: http and https only, for the first request and for
// every redirect; certificates always verified; capped sizes; connect and
// low-speed time-outs, and a deadline for the whole transfer.
#include "ui/platform/update_steps.h"

#include "base/curl_lib.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

namespace tarvell::ui::update_fw {

namespace fs = std::filesystem;

namespace {

constexpr long kConnectTimeoutS = 30;
constexpr long kLowSpeedBytes = 1;    // below this many bytes per second ...
constexpr long kLowSpeedTimeS = 60;   // ... for this long, the transfer ends
constexpr long kMaxRedirects = 5;

// Links the two curl callbacks to run_transfer, which owns it on its stack while the transfer
// runs. The count includes a piece before the sink has taken it.
struct Progress {
  const Transfer* transfer;
  std::uint64_t received = 0;
  std::string sink_error;  // set when the sink or the cap stopped the transfer
};

// Returning less than n makes libcurl stop with a write error, so the real reason is left in
// sink_error. With a cap of 100 and 90 received, a piece of 20 is refused whole and the sink sees
// none of it. This also limits a body whose size was not announced.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* p = static_cast<Progress*>(user);
  const std::size_t n = size * count;
  if (p->received + n > p->transfer->cap) {
    p->sink_error = fmt::format("the download is larger than {} bytes", p->transfer->cap);
    return 0;
  }
  p->received += n;
  if (p->transfer->sink && !p->transfer->sink(std::string_view(data, n))) {
    // A sink can only say no, so a general text is used here; fetch_file keeps its own more exact
    // reason.
    if (p->sink_error.empty()) p->sink_error = "the download could not be stored";
    return 0;
  }
  return n;
}

// A non-zero result makes libcurl end with CURLE_ABORTED_BY_CALLBACK, which run_transfer reports
// as cancelled. Without a cancel flag the transfer runs on.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progress*>(user);
  return p->transfer->cancel && p->transfer->cancel->load() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl::easy_cleanup(c); }
};

}  // namespace

std::chrono::milliseconds TransferLimits::archive(std::uint64_t length) const {
  // A floor of 0 would divide by zero, so it counts as one byte per second.
  const std::uint64_t floor = std::max<std::uint64_t>(archive_floor, 1);
  // Wide enough that no length and floor overflow; held at a year at most.
  constexpr unsigned __int128 kYear = 365ull * 24 * 3600 * 1000;
  // At 65536 bytes per second, 6553600 bytes give 100000 ms, and the default allowance makes that
  // 160000. Multiplying first keeps the milliseconds. The allowance is added after the year's
  // limit.
  const unsigned __int128 ms = std::min(static_cast<unsigned __int128>(length) * 1000 / floor, kYear);
  return archive_allowance + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

std::string deadline_error(std::chrono::milliseconds deadline, std::string_view what) {
  // Rounds up to a tenth of a second, so a short deadline never reads as 0: 1250 ms becomes 13
  // tenths and prints "1.3", and 30000 ms becomes 300 and prints "30".
  const auto tenths = (deadline.count() + 99) / 100;
  const std::string seconds = tenths % 10 == 0 ? fmt::format("{}", tenths / 10) : fmt::format("{}.{}", tenths / 10, tenths % 10);
  return fmt::format("the update server took longer than {} s to send {}", seconds, what);
}

// Blocks the calling thread until the transfer ends. Success means curl finished and the final
// status was 2xx; the sink may have received data even when this fails.
std::expected<void, std::string> run_transfer(const Transfer& transfer) {
  if (auto lib = curl::ready(); !lib) return std::unexpected(lib.error());
  std::unique_ptr<CURL, CurlDeleter> easy(curl::easy_init());
  if (!easy) return std::unexpected("the network library could not start");
  CURL* c = easy.get();
  // Curl holds pointers to both of these, so they must stay in place until easy_perform returns.
  // The zeroed buffer lets an empty text mean that curl gave no detail.
  Progress progress{&transfer, 0, {}};
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl::easy_setopt(c, CURLOPT_URL, transfer.url.c_str());
  curl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl::easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl::easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  curl::easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl::easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeS);
  // Keeps libcurl from using signals for time-outs, which would affect the whole process when a
  // transfer runs on a worker thread.
  curl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(c, CURLOPT_USERAGENT, transfer.user_agent.c_str());
  curl::easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.cap));
  curl::easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl::easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl::easy_setopt(c, CURLOPT_WRITEDATA, &progress);
  curl::easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl::easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
  // libcurl does not call the progress function by default; without this line cancelling would
  // have no effect.
  curl::easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Extra trust anchors only add to what is checked; verification stays on.
  if (transfer.ca_file) curl::easy_setopt(c, CURLOPT_CAINFO, transfer.ca_file->c_str());
  // A deadline of zero leaves the transfer without an overall limit; the connect and low-speed
  // limits still apply.
  if (transfer.deadline.count() > 0) curl::easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(transfer.deadline.count()));

  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl::easy_perform(c);
  if (rc != CURLE_OK) {
    // Comes first because curl's own code would only say that writing failed.
    if (!progress.sink_error.empty()) return std::unexpected(progress.sink_error);
    // The connect and low-speed limits time out too; only the whole
    // transfer's own deadline gets this text. curl's timer can fire a
    // millisecond or so before ours has seen the whole deadline pass.
    constexpr auto kTimerSlack = std::chrono::milliseconds(50);
    // With a 30000 ms deadline, a time-out seen at 29999 ms still counts, as 29999 + 50 passes it.
    // A connect time-out at 30 s under a 160 s deadline falls through to the general text.
    if (rc == CURLE_OPERATION_TIMEDOUT && transfer.deadline.count() > 0 &&
        std::chrono::steady_clock::now() - started + kTimerSlack >= transfer.deadline) {
      return std::unexpected(deadline_error(transfer.deadline, transfer.what));
    }
    if (rc == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(fmt::format("the download is larger than {} bytes", transfer.cap));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected("the download was cancelled");
    const char* detail = error_buffer[0] != '\0' ? error_buffer : curl::easy_strerror(rc);
    return std::unexpected(fmt::format("the download failed: {}", detail));
  }
  long status = 0;
  curl::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Curl counts an HTTP error page as a completed transfer, so the status is checked here. By then
  // its body has gone to the sink, and callers must discard what they stored.
  if (status < 200 || status >= 300) {
    return std::unexpected(fmt::format("the update server answered with status {}", status));
  }
  return {};
}

// Takes the transfer by value because it replaces the sink. The cap bounds the memory used, and a
// failed transfer returns no partial text.
std::expected<std::string, std::string> fetch_text(Transfer transfer) {
  std::string body;
  transfer.sink = [&body](std::string_view piece) {
    body.append(piece);
    return true;
  };
  if (auto done = run_transfer(transfer); !done) return std::unexpected(done.error());
  return body;
}

std::expected<void, std::string> fetch_file(Transfer transfer, const fs::path& dest, std::uint64_t length,
                                            const std::function<void(std::uint64_t)>& on_piece) {
  // O_EXCL requires that dest does not exist yet, and O_NOFOLLOW refuses a symbolic link. A
  // failure returns before the clean-up below, so a file that was already there is not removed.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  std::uint64_t written = 0;
  std::string write_error;
  const char* kWrongSize = "the update archive is not the size the feed announced";
  transfer.sink = [&](std::string_view piece) {
    // written never exceeds length, so the subtraction cannot wrap. With length 100 and 90
    // written, a piece of 11 is refused before any of it reaches the file.
    if (piece.size() > length - written) {
      write_error = kWrongSize;
      return false;
    }
    while (!piece.empty()) {
      // write may take only part of a piece, so the loop goes on with the rest and repeats a call
      // that a signal interrupted. on_piece gets the bytes of each write, not a running total.
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = std::system_category().message(errno);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
      if (on_piece) on_piece(static_cast<std::uint64_t>(n));
    }
    return true;
  };
  auto done = run_transfer(transfer);
  // Closed on success and failure alike. Its result counts because some file systems report a
  // failed write only at close.
  const bool closed = ::close(fd) == 0;
  std::string error;
  // The sink's own reason goes first, since run_transfer knows only that storing failed. The size
  // test comes last and catches a body that ended early without a transfer error.
  if (!write_error.empty()) error = write_error;
  else if (!done) error = done.error();
  else if (!closed) error = std::system_category().message(errno);
  else if (written != length) error = kWrongSize;
  if (error.empty()) return {};
  std::error_code ec;
  // Removes the partial file, which would also make O_EXCL refuse another try at the same path. A
  // failed removal is ignored so that the first error is the one returned.
  fs::remove(dest, ec);
  return std::unexpected(error);
}

}  // namespace tarvell::ui::update_fw
