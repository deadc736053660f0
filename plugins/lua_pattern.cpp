/*
 * Implements string.find, match, gmatch and gsub with a backtracking matcher that can be stopped
 * at the machine's deadline. Each call builds a Matcher over subject and pattern, runs prepare
 * once, then calls match_at at successive subject positions with that same pattern pointer. After
 * a success the Matcher's captures describe that match until the next attempt, and are pushed as
 * Lua values or added to gsub's buffer. The matching loops count steps, and every so many steps
 * the expiry test is applied, because the count hook does not run inside C functions. install puts
 * the four functions into a string table.
 */
#include "plugins/lua_pattern.h"

#include "plugins/lua_machine.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string.h>
#include <string_view>

namespace tarvell::plugins::lua_pattern {

namespace {

constexpr int kMaxCaptures = 32;
// Both marks are stored in Capture::len. They are negative so that they cannot be confused with a
// real length, which may be 0.
constexpr std::ptrdiff_t kUnfinished = -1;
constexpr std::ptrdiff_t kPosition = -2;
constexpr char kEscape = '%';

// Plain char may be signed, so a byte such as 0xE9 could be a negative table index without this
// cast.
unsigned char byte(char c) { return static_cast<unsigned char>(c); }

// The character classes, ASCII only and independent of the C locale, as the
// machine's own library has them.
enum : std::uint16_t {
  kAlpha = 1, kCntrl = 2, kDigit = 4, kLower = 8, kPunct = 16, kSpace = 32, kUpper = 64, kXdigit = 128,
  kZero = 256, kLetter = 512,
};

// Bytes from 128 up keep no bits, so %a fails on them and %A holds. As an example, 'F' gets
// kAlpha, kLetter, kUpper and kXdigit, which is 1 + 512 + 64 + 128 = 705.
constexpr std::array<std::uint16_t, 256> make_bits() {
  std::array<std::uint16_t, 256> bits{};
  for (int c = 0; c < 128; ++c) {
    std::uint16_t b = 0;
    bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
    if (lower || upper) b |= kAlpha | kLetter;
    if (lower) b |= kLower;
    if (upper) b |= kUpper;
    if (digit) b |= kDigit;
    if (c < 32 || c == 127) b |= kCntrl;
    if ((c >= 9 && c <= 13) || c == ' ') b |= kSpace;
    if (c > 32 && c < 127 && !lower && !upper && !digit) b |= kPunct;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) b |= kXdigit;
    if (c == 0) b |= kZero;
    bits[static_cast<std::size_t>(c)] = b;
  }
  return bits;
}
constexpr std::array<std::uint16_t, 256> kBits = make_bits();

// Pattern class letter (lower case) -> the bits it tests; 0 for no class.
constexpr std::array<std::uint16_t, 256> make_classes() {
  // One shared bit is enough for a class to hold, so %w accepts '7' through kDigit. A letter left
  // at 0, such as 'g', stands for itself after '%'.
  std::array<std::uint16_t, 256> classes{};
  classes['a'] = kAlpha;
  classes['c'] = kCntrl;
  classes['d'] = kDigit;
  classes['l'] = kLower;
  classes['p'] = kPunct;
  classes['s'] = kSpace;
  classes['u'] = kUpper;
  classes['w'] = kAlpha | kDigit;
  classes['x'] = kXdigit;
  classes['z'] = kZero;
  return classes;
}
constexpr std::array<std::uint16_t, 256> kClassOf = make_classes();

// init points into the subject, so the subject string must stay reachable from Lua while captures
// are in use. len is a byte count or one of the negative marks.
struct Capture {
  const char* init;
  std::ptrdiff_t len;
};

// One attempt to match a pattern against a subject. Errors are raised with
// luaL_error, so they carry the caller's position like the library's do.
class Matcher {
 public:
  // The pattern ends at its first zero byte, as the library reads it.
  Matcher(lua_State* L, const char* s, std::size_t ls, const char* p, std::size_t lp)
      : L_(L), src_init_(s), src_end_(s + ls), p_end_(p + strnlen(p, lp)) {}

  const char* subject() const { return src_init_; }
  const char* subject_end() const { return src_end_; }
  int level() const { return level_; }

  // The end of a match of the pattern at `p` starting at `s`, or null.
  const char* match_at(const char* s, const char* p) {
    if (first_end_ != nullptr && !single(s, p, first_end_)) return nullptr;
    // Captures of an earlier match are dropped here. budget_ is not reset, so steps add up over
    // many short attempts and the deadline check still comes round.
    level_ = 0;
    depth_ = 0;
    return match(s, p);
  }

  // When the pattern at `p` begins with one character or class that must
  // match once, match_at tests that first and skips the attempt when it
  // fails, as the attempt itself would at once. A malformed first item
  // raises here, as the first attempt would.
  void prepare(const char* p) {
    if (p == p_end_) return;
    char c = *p;
    // These items do not test one fixed character, so first_end_ stays null and each attempt goes
    // straight to match. "(%d+)" is an example, as it begins with a capture.
    if (c == '(' || c == ')' || (c == '$' && p + 1 == p_end_)) return;
    if (c == kEscape && p + 1 < p_end_ && (p[1] == 'b' || p[1] == 'f' || (kBits[byte(p[1])] & kDigit))) return;
    const char* ep = class_end(p);
    // These three suffixes allow zero occurrences, so a failed first test would prove nothing. '+'
    // needs at least one: with "%d+x", a position holding 'a' can be skipped.
    if (ep < p_end_ && (*ep == '*' || *ep == '-' || *ep == '?')) return;
    first_end_ = ep;
  }

  // Pushes capture i (the whole match s..e when the pattern has none).
  void push_capture(int i, const char* s, const char* e) {
    // With no captures, index 0 means the whole match, which is why %1 in a gsub replacement then
    // equals %0.
    if (i >= level_) {
      if (i != 0) luaL_error(L_, "invalid capture index");
      lua_pushlstring(L_, s, static_cast<std::size_t>(e - s));
      return;
    }
    const Capture& c = captures_[i];
    if (c.len == kUnfinished) luaL_error(L_, "unfinished capture");
    // A position capture yields a 1-based offset from the subject's start, so one taken at the
    // first byte gives 1.
    if (c.len == kPosition) {
      lua_pushinteger(L_, static_cast<lua_Integer>(c.init - src_init_ + 1));
    } else {
      lua_pushlstring(L_, c.init, static_cast<std::size_t>(c.len));
    }
  }

  // Pushes every capture, or the whole match when `s` is given and the
  // pattern has none; returns how many were pushed.
  int push_captures(const char* s, const char* e) {
    // find passes null because it has already pushed the two positions and wants explicit captures
    // only.
    int n = (level_ == 0 && s != nullptr) ? 1 : level_;
    // Up to 32 values may be pushed, more than the 20 free slots Lua guarantees a C function.
    luaL_checkstack(L_, n, "too many captures");
    for (int i = 0; i < n; ++i) push_capture(i, s, e);
    return n;
  }

  // Counts one matching step; every kCheckEvery steps the deadline.
  void step() {
    if (--budget_ == 0) {
      budget_ = kCheckEvery;
      interrupt_if_expired(L_);
    }
  }

 private:
  // Returns the position just after one pattern item: 1 byte on for "a", 2 for "%d", 5 for
  // "[a-z]". The caller must make sure that p is before p_end_.
  const char* class_end(const char* p) {
    char c = *p++;
    if (c == kEscape) {
      if (p >= p_end_) luaL_error(L_, "malformed pattern (ends with '%%')");
      return p + 1;
    }
    if (c == '[') {
      if (p < p_end_ && *p == '^') ++p;
      // The first character of a set is taken as it is, so "[]]" holds ']'.
      do {
        // The loop condition also holds at the pattern's end, so an unclosed set comes back to
        // this check and raises before anything is read there.
        if (p >= p_end_) luaL_error(L_, "malformed pattern (missing ']')");
        char d = *p++;
        // The escaped character is skipped with its '%', so "%]" does not close the set.
        if (d == kEscape && p < p_end_) ++p;
      } while (p >= p_end_ || *p != ']');
      return p + 1;
    }
    return p;
  }

  static bool class_holds(int c, char cl) {
    unsigned char k = byte(cl);
    std::uint16_t mask = kClassOf[k | 0x20];  // the class of the lower-case letter
    if (mask == 0 || !(kBits[k] & kLetter)) return k == c;  // an escaped character stands for itself
    bool res = (kBits[c] & mask) != 0;
    // An upper-case letter negates its class: %D on '7' finds the digit bit and returns false.
    return (kBits[k] & kUpper) ? !res : res;
  }

  // `p` at '[', `ec` at the closing ']'.
  static bool set_holds(int c, const char* p, const char* ec) {
    bool sig = true;
    if (*(p + 1) == '^') {
      sig = false;
      ++p;
    }
    // The first increment steps over '[' or '^'. A '-' makes a range only with a character after
    // it inside the set: in "[a-]" p + 2 equals ec, so 'a' and '-' are compared one by one.
    while (++p < ec) {
      if (*p == kEscape) {
        ++p;
        if (class_holds(c, *p)) return sig;
      } else if (*(p + 1) == '-' && p + 2 < ec) {
        if (byte(*p) <= c && c <= byte(*(p + 2))) return sig;
        p += 2;
      } else if (byte(*p) == c) {
        return sig;
      }
    }
    return !sig;
  }

  bool single(const char* s, const char* p, const char* ep) {
    // Nothing matches at the subject's end. The repeat loops rely on this to stop and to keep s
    // within the subject.
    if (s >= src_end_) return false;
    int c = byte(*s);
    switch (*p) {
      case '.': return true;
      case kEscape: return class_holds(c, *(p + 1));
      case '[': return set_holds(c, p, ep - 1);
      default: return byte(*p) == c;
    }
  }

  const char* balance(const char* s, const char* p) {
    if (p + 1 >= p_end_) luaL_error(L_, "unbalanced pattern");
    if (s >= src_end_ || *s != *p) return nullptr;
    char open = *p, close = *(p + 1);
    int depth = 1;
    while (++s < src_end_) {
      step();
      // The closing character is tested first, so "%b''" with equal delimiters runs from one quote
      // to the next. For "%b()" on "(a(b)c)" the depth goes 1, 2, 1, 0.
      if (*s == close) {
        if (--depth == 0) return s + 1;
      } else if (*s == open) {
        ++depth;
      }
    }
    return nullptr;
  }

  const char* max_expand(const char* s, const char* p, const char* ep) {
    // The count is linear in the subject; the steps go to the backtracking.
    std::ptrdiff_t i = 0;
    while (single(s + i, p, ep)) ++i;
    // Tries the longest run first and gives back one item at a time. For "a*ab" on "aab" the run
    // is 2, the rest fails there, and with 1 it matches. i = 0 is the try without further items;
    // for '+' the caller has already taken one.
    while (i >= 0) {
      step();
      if (const char* res = match(s + i, ep + 1)) return res;
      --i;
    }
    return nullptr;
  }

  const char* min_expand(const char* s, const char* p, const char* ep) {
    for (;;) {
      step();
      // The rest of the pattern is tried before another item is taken, so the shortest run wins:
      // "a-b" on "aab" fails twice, takes two 'a', then matches.
      if (const char* res = match(s, ep + 1)) return res;
      if (!single(s, p, ep)) return nullptr;
      ++s;
    }
  }

  const char* start_capture(const char* s, const char* p, std::ptrdiff_t what) {
    if (level_ >= kMaxCaptures) luaL_error(L_, "too many captures");
    // The capture is recorded before the rest is matched, because a later ')' or back reference
    // looks it up. If the rest fails it is removed again, so the next alternative starts with the
    // same captures.
    captures_[level_] = {s, what};
    ++level_;
    const char* res = match(s, p);
    if (res == nullptr) --level_;
    return res;
  }

  const char* end_capture(const char* s, const char* p) {
    int l = -1;
    // Searching backwards closes the capture opened last, so in "(a(b))" the first ')' ends the
    // inner one.
    for (int i = level_ - 1; i >= 0; --i) {
      if (captures_[i].len == kUnfinished) {
        l = i;
        break;
      }
    }
    if (l < 0) luaL_error(L_, "invalid pattern capture");
    captures_[l].len = s - captures_[l].init;
    const char* res = match(s, p);
    // Reopened so that backtracking can close it elsewhere. For "(a*)a" on "aa" the capture first
    // gets length 2, the rest fails, and it is closed again with length 1.
    if (res == nullptr) captures_[l].len = kUnfinished;
    return res;
  }

  const char* back_reference(const char* s, char index) {
    int l = index - '1';
    if (l < 0 || l >= level_ || captures_[l].len == kUnfinished) luaL_error(L_, "invalid capture index");
    // A position capture never matches text.
    std::ptrdiff_t len = captures_[l].len;
    // The remaining length is compared before memcmp, which would otherwise read past the subject.
    if (len < 0 || src_end_ - s < len) return nullptr;
    if (std::memcmp(captures_[l].init, s, static_cast<std::size_t>(len)) != 0) return nullptr;
    return s + len;
  }

  // Counts nested match calls for as long as each one is active. Every level uses C stack, so the
  // limit turns a too deep recursion into a Lua error instead of a stack overflow.
  struct Depth {
    Matcher& m;
    explicit Depth(Matcher& matcher) : m(matcher) {
      if (++m.depth_ > kMaxDepth) luaL_error(m.L_, "pattern too complex");
    }
    ~Depth() { --m.depth_; }
  };

  // Returns the end of the match, or null. Plain items, %b, %f and back references advance in this
  // loop; captures, '?' and repeats call match again, because they may have to undo a choice. A
  // long literal pattern therefore needs one level.
  const char* match(const char* s, const char* p) {
    Depth depth(*this);
    for (;;) {
      step();
      if (p == p_end_) return s;
      switch (*p) {
        case '(':
          if (p + 1 < p_end_ && *(p + 1) == ')') return start_capture(s, p + 2, kPosition);
          return start_capture(s, p + 1, kUnfinished);
        case ')': return end_capture(s, p + 1);
        case '$':
          // '$' is an anchor only as the last pattern character; elsewhere it falls through and is
          // matched literally.
          if (p + 1 == p_end_) return s == src_end_ ? s : nullptr;
          break;
        case kEscape:
          if (p + 1 < p_end_) {
            char next = *(p + 1);
            if (next == 'b') {
              s = balance(s, p + 2);
              if (s == nullptr) return nullptr;
              p += 4;
              continue;
            }
            if (next == 'f') {
              p += 2;
              if (p >= p_end_ || *p != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
              const char* ep = class_end(p);
              // The subject's edges count as a zero byte, so "%f[%a]" matches before the first
              // letter of "THE". src_init_ is the true start even when the search begins later, so
              // s - 1 is readable. A frontier moves p but not s.
              int previous = (s == src_init_) ? 0 : byte(*(s - 1));
              int current = (s < src_end_) ? byte(*s) : 0;
              if (set_holds(previous, p, ep - 1) || !set_holds(current, p, ep - 1)) return nullptr;
              p = ep;
              continue;
            }
            if ((kBits[byte(next)] & kDigit)) {
              s = back_reference(s, next);
              if (s == nullptr) return nullptr;
              p += 2;
              continue;
            }
          }
          break;
        default: break;
      }
      const char* ep = class_end(p);
      bool m = single(s, p, ep);
      if (ep < p_end_) {
        switch (*ep) {
          case '?':
            if (m) {
              // The item is used first; if the rest then fails, the loop goes on as if it were
              // absent.
              if (const char* res = match(s + 1, ep + 1)) return res;
            }
            p = ep + 1;
            continue;
          case '*': return max_expand(s, p, ep);
          case '+': return m ? max_expand(s + 1, p, ep) : nullptr;
          case '-': return min_expand(s, p, ep);
          default: break;
        }
      }
      if (!m) return nullptr;
      ++s;
      p = ep;
    }
  }

  lua_State* L_;
  const char* src_init_;
  const char* src_end_;
  const char* p_end_;
  const char* first_end_ = nullptr;  // see prepare
  int level_ = 0;
  int depth_ = 0;
  unsigned budget_ = kCheckEvery;
  // Left uninitialised: only the first level_ entries have meaning.
  Capture captures_[kMaxCaptures];
};

// A relative string position as Lua 5.1 reads it: negative counts from the end.
std::ptrdiff_t relative(lua_Integer pos, std::size_t len) {
  // For a length of 5, -1 becomes 5 and -7 becomes -1, which is then cut to 0.
  if (pos < 0) pos += static_cast<lua_Integer>(len) + 1;
  return pos >= 0 ? static_cast<std::ptrdiff_t>(pos) : 0;
}

// Over the whole pattern, though matching stops at a zero byte: as the library does.
bool has_specials(const char* p, std::size_t lp) {
  // ')' and ']' are not listed, so find searches for "a]" as plain text.
  constexpr std::string_view kSpecials = "^$*+?.([%-";
  for (std::size_t i = 0; i < lp; ++i) {
    if (kSpecials.find(p[i]) != std::string_view::npos) return true;
  }
  return false;
}

int find_or_match(lua_State* L, bool find) {
  std::size_t ls = 0, lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  std::ptrdiff_t init = relative(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init < 0) init = 0;
  // A start past the end is moved to the end, where an empty match is still possible.
  if (static_cast<std::size_t>(init) > ls) init = static_cast<std::ptrdiff_t>(ls);
  if (find && (lua_toboolean(L, 4) || !has_specials(p, lp))) {
    // Linear (glibc's two-way search), so it needs no deadline checks.
    const void* at = lp == 0 ? s + init : memmem(s + init, ls - static_cast<std::size_t>(init), p, lp);
    if (at == nullptr) {
      lua_pushnil(L);
      return 1;
    }
    std::ptrdiff_t start = static_cast<const char*>(at) - s;
    lua_pushinteger(L, static_cast<lua_Integer>(start + 1));
    lua_pushinteger(L, static_cast<lua_Integer>(start + static_cast<std::ptrdiff_t>(lp)));
    return 2;
  }
  bool anchor = lp > 0 && *p == '^';
  // The '^' is removed before the Matcher is built, since match would take it as a literal
  // character.
  if (anchor) {
    ++p;
    --lp;
  }
  Matcher m(L, s, ls, p, lp);
  m.prepare(p);
  const char* s1 = s + init;
  // The comparison comes before the increment, so the last attempt is at the subject's end itself.
  // That lets "$" match "abc" at position 4.
  do {
    if (const char* e = m.match_at(s1, p)) {
      if (find) {
        lua_pushinteger(L, static_cast<lua_Integer>(s1 - s + 1));
        lua_pushinteger(L, static_cast<lua_Integer>(e - s));
        return m.push_captures(nullptr, nullptr) + 2;
      }
      return m.push_captures(s1, e);
    }
  } while (s1++ < m.subject_end() && !anchor);
  lua_pushnil(L);
  return 1;
}

int find(lua_State* L) { return find_or_match(L, true); }
int match(lua_State* L) { return find_or_match(L, false); }

int gmatch_next(lua_State* L) {
  std::size_t ls = 0, lp = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char* p = lua_tolstring(L, lua_upvalueindex(2), &lp);
  auto pos = static_cast<std::size_t>(lua_tointeger(L, lua_upvalueindex(3)));
  Matcher m(L, s, ls, p, lp);
  // A leading '^' is not removed here, so gmatch matches it as an ordinary character.
  m.prepare(p);
  for (const char* src = s + pos; src <= m.subject_end(); ++src) {
    if (const char* e = m.match_at(src, p)) {
      std::ptrdiff_t next = e - s;
      if (e == src) ++next;  // an empty match moves on by one
      // The position is saved before the captures are pushed, because lua_replace takes the top
      // value. After an empty match at the end it lies past the subject, so the next call skips
      // the loop and returns nothing, which ends a Lua for loop.
      lua_pushinteger(L, static_cast<lua_Integer>(next));
      lua_replace(L, lua_upvalueindex(3));
      return m.push_captures(src, e);
    }
  }
  return 0;
}

int gmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  // Extra arguments are dropped so that exactly subject, pattern and position become the three
  // upvalues. The checks above have already turned numbers into strings, and the upvalues keep
  // both strings alive between calls.
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, &gmatch_next, 3);
  return 1;
}

void add_string(Matcher& m, luaL_Buffer& b, const char* s, const char* e) {
  lua_State* L = b.L;
  std::size_t l = 0;
  const char* news = lua_tolstring(L, 3, &l);
  for (std::size_t i = 0; i < l; ++i) {
    if (news[i] != kEscape) {
      luaL_addchar(&b, news[i]);
      continue;
    }
    ++i;
    char c = i < l ? news[i] : '\0';
    if (!(kBits[byte(c)] & kDigit)) {
      luaL_addchar(&b, c);
    } else if (c == '0') {
      luaL_addlstring(&b, s, static_cast<std::size_t>(e - s));
    } else {
      // '1' maps to index 0. luaL_addvalue then pops the pushed value, leaving the stack as the
      // buffer expects it.
      m.push_capture(c - '1', s, e);
      luaL_addvalue(&b);
    }
  }
}

// The buffer may keep pieces of its own on the stack, so the replacement is read at the fixed
// index 3. The function and table branches leave one value on top, which the final luaL_addvalue
// consumes.
void add_value(Matcher& m, luaL_Buffer& b, const char* s, const char* e) {
  lua_State* L = b.L;
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING: add_string(m, b, s, e); return;
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      int n = m.push_captures(s, e);
      lua_call(L, n, 1);
      break;
    }
    default:  // a table
      // The key is the first capture, or the whole match when there is none.
      m.push_capture(0, s, e);
      lua_gettable(L, 3);
      break;
  }
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    lua_pushlstring(L, s, static_cast<std::size_t>(e - s));  // false or nil keeps the match
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(&b);
}

int gsub(lua_State* L) {
  std::size_t ls = 0, lp = 0;
  const char* src = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  int tr = lua_type(L, 3);
  // The default is the greatest possible number of matches: an empty pattern matches "abc" 4
  // times, once before each character and once at the end.
  lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(ls) + 1);
  luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                "string/function/table expected");
  bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    ++p;
    --lp;
  }
  // The Matcher keeps the original start, so position captures and frontiers stay right while src
  // moves on.
  Matcher m(L, src, ls, p, lp);
  m.prepare(p);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  lua_Integer n = 0;
  while (n < max_s) {
    const char* e = m.match_at(src, p);
    if (e != nullptr) {
      ++n;
      add_value(m, b, src, e);
    }
    // A non-empty match jumps to its end; otherwise one character is copied so that the loop
    // advances. Replacing "x*" by "-" in "abc" gives "-a-b-c-" and a count of 4.
    if (e != nullptr && e > src) {
      src = e;
    } else if (src < m.subject_end()) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  // Copies what is left after the replacement limit, an anchored attempt or the end of the scan.
  luaL_addlstring(&b, src, static_cast<std::size_t>(m.subject_end() - src));
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

void install(lua_State* L, int string_table) {
  // Made absolute first, because each pushed function shifts relative indices: -1 would then name
  // the function and not the table.
  string_table = abs_index(L, string_table);
  const std::pair<const char*, lua_CFunction> functions[] = {
      {"find", &find}, {"match", &match}, {"gmatch", &gmatch}, {"gsub", &gsub}};
  for (const auto& [name, fn] : functions) {
    lua_pushcfunction(L, fn);
    lua_setfield(L, string_table, name);
  }
}

}  // namespace tarvell::plugins::lua_pattern
