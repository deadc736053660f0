#pragma once
// The system-wake observer: logind's PrepareForSleep(false) on the system
// bus. The bus address is a setting, so tests can use a private bus.
// Lives on the thread that creates it (the UI thread); the hook runs there.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvell::gui {

class WakeObserver {
 public:
  // `bus_address` none: the system bus. Nothing when the bus cannot be reached
  // or the signal cannot be subscribed (the reason in `error`).
  static std::unique_ptr<WakeObserver> create(std::function<void()> on_wake,
                                              std::optional<std::string> bus_address = std::nullopt,
                                              std::string* error = nullptr);
  ~WakeObserver();

  struct Impl;

 private:
  explicit WakeObserver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvell::gui
