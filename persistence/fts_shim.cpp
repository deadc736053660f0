/*
 * Builds one process-wide folding table by probing SQLite's unicode61 tokenizer, and installs a
 * "trigram" tokenizer on a connection that folds with it. Registration fetches the FTS5 API
 * pointer, keeps the existing trigram module in a ShimContext and registers the shim callbacks
 * under the same name. shim_create then decides by the options: without diacritic removal the
 * saved module does the work, otherwise text goes through the folding loops here. Those loops read
 * g_fold_table without a lock, so it must be published before they run on non-ASCII text.
 */
#include "persistence/fts_shim.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace tarvell::persistence {

namespace {

// ---------------------------------------------------------------------------
// The fold table: fold(c, 2) for every BMP code point, taken from the linked
// library's own unicode61 tokenizer so that our tokens equal what a 3.45+
// build of the same tables would produce.

std::mutex g_fold_mutex;
// Null until ensure_fold_table succeeds, then set once and neither replaced nor freed, so readers
// may keep the pointer without holding the mutex.
std::atomic<const std::uint16_t*> g_fold_table{nullptr};

// The API pointer does not come back as a column value: fts5() writes it through the bound address
// of `api` while the statement is stepped.
SqlResult<fts5_api*> get_fts5_api(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, "SELECT fts5(?1)", -1, 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(make_error(db, rc));
  }
  fts5_api* api = nullptr;
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(make_error(db, rc));
  // A successful step does not prove the pointer was filled in, so null is checked separately.
  if (api == nullptr || api->iVersion < 2) {
    return std::unexpected(make_error(SQLITE_ERROR, "FTS5 is not available"));
  }
  return api;
}

// SQLite's WRITE_UTF8; returns the number of bytes written (1 to 4).
int write_utf8(char* out, std::uint32_t c) {
  // `out` needs room for four bytes, and no terminator is written. For example, 0xE9 takes the
  // two-byte branch and gives C3 A9.
  char* p = out;
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 + ((c >> 6) & 0x1F));
    *p++ = static_cast<char>(0x80 + (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 + ((c >> 12) & 0x0F));
    *p++ = static_cast<char>(0x80 + ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 + (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 + ((c >> 18) & 0x07));
    *p++ = static_cast<char>(0x80 + ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 + ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 + (c & 0x3F));
  }
  return static_cast<int>(p - out);
}

// Same encoding as write_utf8, but for a string that grows instead of a fixed window.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 + ((c >> 6) & 0x1F)));
    out.push_back(static_cast<char>(0x80 + (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 + ((c >> 12) & 0x0F)));
    out.push_back(static_cast<char>(0x80 + ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 + (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 + ((c >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 + ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 + ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 + (c & 0x3F)));
  }
}

// SQLite's READ_UTF8: lenient, takes every continuation byte, and maps
// overlong forms, surrogates and U+FFFE/U+FFFF to U+FFFD.
std::uint32_t read_utf8(const unsigned char*& in, const unsigned char* end) {
  // Reads before any bounds check, so callers must ensure in < end. A stray continuation byte
  // skips the branch below and is returned as its own value: 0x80 gives U+0080.
  std::uint32_t c = *in++;
  if (c >= 0xC0) {
    static constexpr unsigned char kTrans1[64] = {
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
        0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
        0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
        0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x00, 0x01, 0x02, 0x03,
        0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
    };
    c = kTrans1[c - 0xC0];
    while (in < end && (*in & 0xC0) == 0x80) c = (c << 6) + (0x3F & *in++);
    // The masks test whole ranges at once: the first matches D800 to DFFF, the second FFFE and
    // FFFF. A lead byte with no continuation after it is still below 0x80 here, so it also becomes
    // U+FFFD.
    if (c < 0x80 || (c & 0xFFFFF800u) == 0xD800u || (c & 0xFFFFFFFEu) == 0xFFFEu) c = 0xFFFD;
  }
  return c;
}

// `seen` separates "no token reported" from "a token with empty text"; ensure_fold_table treats
// the two differently.
struct TokenSink {
  bool seen = false;
  std::string token;
};

int collect_first(void* ctx, int, const char* tok, int n, int, int) {
  auto* sink = static_cast<TokenSink*>(ctx);
  if (!sink->seen) {
    sink->seen = true;
    sink->token.assign(tok, static_cast<std::size_t>(n));
  }
  return SQLITE_OK;
}

// Double-checked locking: once the table is published, calls return without the mutex. On failure
// nothing is published, so a later call tries again.
SqlResult<void> ensure_fold_table(fts5_api* api) {
  if (g_fold_table.load(std::memory_order_acquire) != nullptr) return {};
  std::lock_guard lock(g_fold_mutex);
  // Another thread may have finished the table while this one waited for the lock.
  if (g_fold_table.load(std::memory_order_acquire) != nullptr) return {};

  fts5_tokenizer uni{};
  void* uni_ctx = nullptr;
  int rc = api->xFindTokenizer(api, "unicode61", &uni_ctx, &uni);
  if (rc != SQLITE_OK) return std::unexpected(make_error(rc, "unicode61 tokenizer not found"));
  // unicode61 drops characters it takes for separators. The wide category list makes marks,
  // punctuation, symbols and spaces token characters too, so that their folded form is reported.
  const char* args[] = {"remove_diacritics", "2", "categories", "L* M* N* P* S* Z* C*"};
  Fts5Tokenizer* tok = nullptr;
  // The count is of strings, not options: two name and value pairs make 4.
  rc = uni.xCreate(uni_ctx, args, 4, &tok);
  if (rc != SQLITE_OK) return std::unexpected(make_error(rc, "unicode61 tokenizer failed"));

  auto table = std::make_unique<std::uint16_t[]>(65536);
  for (std::uint32_t c = 0; c < 0x80; ++c) {
    table[c] = static_cast<std::uint16_t>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  }
  std::string buf;
  TokenSink sink;
  for (std::uint32_t c = 0x80; c < 0x10000; ++c) {
    // Start from identity, so each `continue` or rejected result below leaves the code point
    // unchanged, except where 0 is stored explicitly.
    table[c] = static_cast<std::uint16_t>(c);
    // Surrogates have no valid UTF-8 form to probe with.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    buf.clear();
    append_utf8(buf, c);
    sink = TokenSink{};
    rc = uni.xTokenize(tok, &sink, FTS5_TOKENIZE_DOCUMENT, buf.data(), static_cast<int>(buf.size()),
                       collect_first);
    if (rc != SQLITE_OK) {
      uni.xDelete(tok);
      return std::unexpected(make_error(rc, "unicode61 tokenizer failed"));
    }
    if (!sink.seen) continue;  // not a token character: left as it is
    // An empty token means the character was folded away, as with a combining mark. 0 is the value
    // the trigram loop and fold_text skip.
    if (sink.token.empty()) {
      table[c] = 0;
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(sink.token.data());
    const auto* e = p + sink.token.size();
    const std::uint32_t folded = read_utf8(p, e);
    // Accept the result only if the token was exactly one code point and fits a 16-bit entry.
    if (p == e && folded < 0x10000) table[c] = static_cast<std::uint16_t>(folded);
  }
  uni.xDelete(tok);
  // The release store pairs with the acquire loads, so a reader that sees the pointer also sees
  // the filled entries.
  g_fold_table.store(table.release(), std::memory_order_release);  // lives for the process
  return {};
}

// ---------------------------------------------------------------------------
// The tokenizer module.

struct ShimContext {
  // Kept so that shim_create can build the fold table later, on first need.
  fts5_api* api = nullptr;
  fts5_tokenizer builtin{};
  void* builtin_ctx = nullptr;
};

// One per tokenizer instance. `ctx` is borrowed from the registration and must outlive it; a null
// `inner` means the folding loops here do the work.
struct ShimTokenizer {
  const ShimContext* ctx = nullptr;
  Fts5Tokenizer* inner = nullptr;  // set when the built-in does the work
};

Fts5Tokenizer* as_fts(ShimTokenizer* t) { return reinterpret_cast<Fts5Tokenizer*>(t); }
ShimTokenizer* as_shim(Fts5Tokenizer* t) { return reinterpret_cast<ShimTokenizer*>(t); }

int shim_create(void* pctx, const char** args, int nargs, Fts5Tokenizer** out) {
  *out = nullptr;
  const auto* ctx = static_cast<const ShimContext*>(pctx);
  // The option rules of SQLite 3.45's trigram tokenizer.
  if (nargs % 2 != 0) return SQLITE_ERROR;
  bool fold_case = true;
  int fold_param = 0;
  // Holds only the options the built-in is given. remove_diacritics is left out because older
  // versions do not know it.
  std::vector<const char*> passed;
  for (int i = 0; i < nargs; i += 2) {
    const char* name = args[i];
    const char* value = args[i + 1];
    if (sqlite3_stricmp(name, "case_sensitive") == 0) {
      // The value must be exactly one character, so "11" fails on the second test. An empty value
      // fails on the first, before value[1] is read.
      if ((value[0] != '0' && value[0] != '1') || value[1] != '\0') return SQLITE_ERROR;
      fold_case = value[0] == '0';
      passed.push_back(name);
      passed.push_back(value);
    } else if (sqlite3_stricmp(name, "remove_diacritics") == 0) {
      if ((value[0] != '0' && value[0] != '1' && value[0] != '2') || value[1] != '\0') {
        return SQLITE_ERROR;
      }
      // 1 and 2 share one mode because the table is built only with remove_diacritics 2.
      fold_param = value[0] != '0' ? 2 : 0;
    } else {
      return SQLITE_ERROR;
    }
  }
  // Checked after the loop so that the order of the two options does not matter.
  if (fold_param != 0 && !fold_case) return SQLITE_ERROR;

  // The fold table takes 65,536 calls into unicode61 to build: a connection
  // pays for it when its first folding table is opened, not when it opens.
  if (fold_param != 0 && !ensure_fold_table(ctx->api)) return SQLITE_ERROR;
  auto* t = new (std::nothrow) ShimTokenizer{ctx, nullptr};
  if (t == nullptr) return SQLITE_NOMEM;
  if (fold_param == 0) {
    const int rc = ctx->builtin.xCreate(ctx->builtin_ctx, passed.data(),
                                        static_cast<int>(passed.size()), &t->inner);
    if (rc != SQLITE_OK) {
      delete t;
      return rc;
    }
  }
  *out = as_fts(t);
  return SQLITE_OK;
}

void shim_delete(Fts5Tokenizer* p) {
  ShimTokenizer* t = as_shim(p);
  if (t == nullptr) return;
  // The inner tokenizer goes first, through the module that created it, while `t` still holds the
  // context pointer.
  if (t->inner != nullptr) t->ctx->builtin.xDelete(t->inner);
  delete t;
}

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

// SQLite 3.45's trigram loop with folding on: code points that fold to 0 are
// skipped; every run of three kept code points is one token, from the offset
// of its first code point to the offset of the next kept one (or the end).
int tokenize_general(const char* text, int ntext, void* cb_ctx, TokenCallback cb) {
  const auto* base = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* in = base;
  const unsigned char* end = base + ntext;
  // Holds the folded bytes of the current three code points, at most 3 * 4 = 12. `lens` and
  // `starts` give each one's folded length and its offset in the original text.
  char buf[32];
  int lens[3];
  int starts[3];
  int out = 0;
  std::uint32_t code = 0;
  for (int i = 0; i < 3; ++i) {
    do {
      // Set again on each pass, so a skipped code point moves the start forward to the kept one.
      // Text with fewer than three kept code points returns here without a token.
      starts[i] = static_cast<int>(in - base);
      if (in >= end) return SQLITE_OK;
      code = fts_detail::fold(read_utf8(in, end));
    } while (code == 0);
    lens[i] = write_utf8(buf + out, code);
    out += lens[i];
  }
  // Looks ahead for the next kept code point before emitting, because its offset is the token's
  // end. For "abc" followed by CC 81, the mark at 3 folds to 0, `next` moves to 5 and the token is
  // "abc" from 0 to 5.
  for (;;) {
    int next = 0;
    do {
      next = static_cast<int>(in - base);
      if (in >= end) {
        code = 0;
        break;
      }
      code = fts_detail::fold(read_utf8(in, end));
    } while (code == 0);
    const int rc = cb(cb_ctx, 0, buf, out, starts[0], next);
    // After the lookahead, code is 0 only at the end of the text, so this was the last token.
    if (code == 0 || rc != SQLITE_OK) return rc;
    // Slide the window by one code point, dropping lens[0] bytes. In "Café", "caf" (0 to 3)
    // becomes "af", then the folded "e" is added for "afe" (1 to 5).
    std::memmove(buf, buf + lens[0], static_cast<std::size_t>(out - lens[0]));
    out -= lens[0];
    lens[0] = lens[1];
    lens[1] = lens[2];
    lens[2] = write_utf8(buf + out, code);
    out += lens[2];
    starts[0] = starts[1];
    starts[1] = starts[2];
    starts[2] = next;
  }
}

// Nearly every path is plain ASCII. Without a NUL (which folds to 0 and is
// skipped) every byte is one kept code point, so the tokens are the lowered
// text's byte triples, each ending where the next code point starts: what the
// general loop gives, without its decoding and shifting per token.
int tokenize_folded_impl(const char* text, int ntext, void* cb_ctx, TokenCallback cb) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  for (int i = 0; i < ntext; ++i) {
    // The scan finishes before any token is emitted, so the general loop can start from the
    // beginning without duplicates.
    if (in[i] == 0 || in[i] >= 0x80) return tokenize_general(text, ntext, cb_ctx, cb);
  }
  if (ntext < 3) return SQLITE_OK;
  char small[512];
  std::unique_ptr<char[]> large;
  char* lowered = small;
  if (ntext > static_cast<int>(sizeof small)) {
    large.reset(new (std::nothrow) char[static_cast<std::size_t>(ntext)]);
    if (!large) return SQLITE_NOMEM;
    lowered = large.get();
  }
  for (int i = 0; i < ntext; ++i) {
    const unsigned char c = in[i];
    lowered[i] = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  }
  // "AbCd" gives "abc" from 0 to 3 and "bcd" from 1 to 4. A callback result other than SQLITE_OK
  // stops the loop and is returned.
  for (int i = 0; i + 3 <= ntext; ++i) {
    if (const int rc = cb(cb_ctx, 0, lowered + i, 3, i, i + 3); rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// The folding path ignores `flags`, so documents and queries are split the same way.
int shim_tokenize(Fts5Tokenizer* p, void* cb_ctx, int flags, const char* text, int ntext,
                  TokenCallback cb) {
  ShimTokenizer* t = as_shim(p);
  if (t->inner != nullptr) {
    return t->ctx->builtin.xTokenize(t->inner, cb_ctx, flags, text, ntext, cb);
  }
  return tokenize_folded_impl(text, ntext, cb_ctx, cb);
}

void shim_destroy(void* pctx) { delete static_cast<ShimContext*>(pctx); }

fts5_tokenizer kShimModule{shim_create, shim_delete, shim_tokenize};

}  // namespace

// The number is major * 1000000 + minor * 1000 + patch, so 3.44.2 is 3044002 and needs the shim.
bool fts_shim_needed() { return sqlite3_libversion_number() < 3045000; }

SqlResult<void> register_fts_shim(sqlite3* db) {
  if (!fts_shim_needed()) return {};
  return register_fts_shim_always(db);
}

// Does not build the fold table; shim_create does that when a table asks for folding. Until
// release(), the unique_ptr frees the context on each error return.
SqlResult<void> register_fts_shim_always(sqlite3* db) {
  auto api = get_fts5_api(db);
  if (!api) return std::unexpected(std::move(api.error()));
  auto ctx = std::make_unique<ShimContext>();
  ctx->api = *api;
  // Look the built-in up before ours shadows the name.
  int rc = (*api)->xFindTokenizer(*api, "trigram", &ctx->builtin_ctx, &ctx->builtin);
  if (rc != SQLITE_OK) return std::unexpected(make_error(rc, "trigram tokenizer not found"));
  rc = (*api)->xCreateTokenizer(*api, "trigram", ctx.get(), &kShimModule, shim_destroy);
  if (rc != SQLITE_OK) return std::unexpected(make_error(rc, "could not register the trigram tokenizer"));
  ctx.release();  // owned by the connection now; freed through shim_destroy
  return {};
}

SqlResult<void> load_fold_table(sqlite3* db) {
  // Saves preparing a statement once the table exists; ensure_fold_table repeats the check under
  // its lock.
  if (g_fold_table.load(std::memory_order_acquire) != nullptr) return {};
  auto api = get_fts5_api(db);
  if (!api) return std::unexpected(std::move(api.error()));
  return ensure_fold_table(*api);
}

namespace fts_detail {

std::string fold_text(std::string_view text) {
  std::string out;
  // Only a starting size: "Café" shrinks from 5 bytes to 4, but an invalid byte can turn into a
  // longer sequence.
  out.reserve(text.size());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = in + text.size();
  while (in < end) {
    const std::uint32_t c = fold(read_utf8(in, end));
    if (c != 0) append_utf8(out, c);
  }
  return out;
}

// ASCII needs no table. Until the table is loaded, other code points below 0x10000 come back
// unchanged.
std::uint32_t fold(std::uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c < 0x10000) {
    const std::uint16_t* table = g_fold_table.load(std::memory_order_acquire);
    return table != nullptr ? table[c] : c;
  }
  // Beyond the table's range, so done by arithmetic: these 40 capitals have their small letters 40
  // higher, and 0x10400 gives 0x10428.
  if (c >= 0x10400 && c <= 0x10427) return c + 40;
  return c;
}

namespace {
// Copies the text because `tok` points into a buffer the loops reuse or drop.
int push_trigram(void* ctx, int, const char* tok, int n, int start, int end) {
  static_cast<std::vector<Trigram>*>(ctx)->push_back(
      Trigram{std::string(tok, static_cast<std::size_t>(n)), start, end});
  return SQLITE_OK;
}
}  // namespace

std::vector<Trigram> tokenize_folded(std::string_view text) {
  std::vector<Trigram> out;
  tokenize_folded_impl(text.data(), static_cast<int>(text.size()), &out, push_trigram);
  return out;
}

// Skips the ASCII scan but collects through the same callback, so texts and offsets compare
// directly with tokenize_folded.
std::vector<Trigram> tokenize_folded_general(std::string_view text) {
  std::vector<Trigram> out;
  tokenize_general(text.data(), static_cast<int>(text.size()), &out, push_trigram);
  return out;
}

}  // namespace fts_detail

}  // namespace tarvell::persistence
