#pragma once
// Structured logging: one full line per event on standard output with the
// time, level, target module, message and name=value fields.
#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string name;
  std::string value;
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v ? v : "") {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

// One captured event, for tests.
struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  const Field* field(std::string_view name) const;
};

// Installs the process-wide logger. The filter comes from the environment
// variable TARVELL_LOG when it is set and parses; otherwise "warn,tarvell=info".
void init();
// Replaces the filter (same syntax as TARVELL_LOG); false when it does not parse.
bool set_filter(std::string_view directives);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Error, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Warn, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Info, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Debug, t, m, f); }
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Trace, t, m, f); }

// While alive, every event (whatever the filter says) is also recorded here.
// Captures nest; the innermost one records. Thread-safe.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Event> events() const;
  // Events whose message equals `message` exactly.
  std::vector<Event> find(std::string_view message) const;
  bool contains(std::string_view message) const { return !find(message).empty(); }

 private:
  friend void write(Level, std::string_view, std::string_view, std::initializer_list<Field>);
  void* store_;
};

}  // namespace tarvell::log
