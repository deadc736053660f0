// The signature check: Ed25519 over the whole archive, mapped into memory,
// through OpenSSL's EVP interface.
#include "ui/platform/update_steps.h"

#include "base/log.h"
#include "base/shared_library.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace tarvell::ui::update_fw {

// Reduces a key, a signature and a range of bytes to one yes or no, where every kind of failure
// counts as no. MappedFile::open() provides the bytes, and the mapping must outlive any span taken
// from it. verify_signature() decodes both texts with base64_decode() and checks their lengths
// before it calls crypto(), so malformed text never loads the library. crypto() keeps its result,
// good or bad, for the rest of the process.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the final group; anywhere else '=' reaches
      // value() and is refused as an unknown character.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, or three bytes, less one for each '='. For "TQ==", T is 19
    // and Q is 16, so the top byte is 77, the letter M, and pad at 2 leaves out the other two.
    const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

std::expected<MappedFile, std::string> MappedFile::open(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the open
  // from hanging on a FIFO before the file type is checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err != 0 ? std::system_category().message(err) : std::string("not a regular file"));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* data = nullptr;
  // mmap() rejects a length of zero, so an empty file is represented by a null pointer and size 0,
  // and the destructor has nothing to unmap.
  if (size > 0) {
    data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::system_category().message(err));
    }
  }
  ::close(fd);
  // A mapping outlives the descriptor it was made from, so the object keeps only the address and
  // size.
  return MappedFile(data, size);
}

// Empties the source, so that only one of the two objects unmaps the pages.
MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

namespace {

// libcrypto, opened when the first update is checked (base/shared_library.h).
struct Crypto {
  decltype(&::EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key = nullptr;
  decltype(&::EVP_PKEY_free) pkey_free = nullptr;
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_DigestVerifyInit) digest_verify_init = nullptr;
  decltype(&::EVP_DigestVerify) digest_verify = nullptr;
};

// Null when the library cannot be opened: then no signature verifies.
const Crypto* crypto() {
  // The initializer runs once, even with several threads calling. A failed load is remembered too
  // and isn't tried again before the process restarts.
  static const Crypto* const loaded = []() -> const Crypto* {
    static Crypto c;
    const std::string missing =
        open_library("libcrypto.so.3", {library_symbol("EVP_PKEY_new_raw_public_key", c.pkey_new_raw_public_key),
                                        library_symbol("EVP_PKEY_free", c.pkey_free),
                                        library_symbol("EVP_MD_CTX_new", c.md_ctx_new),
                                        library_symbol("EVP_MD_CTX_free", c.md_ctx_free),
                                        library_symbol("EVP_DigestVerifyInit", c.digest_verify_init),
                                        library_symbol("EVP_DigestVerify", c.digest_verify)});
    // An empty text means every symbol was found, so callers never see a partly filled table.
    if (missing.empty()) return &c;
    log::error("tarvell_ui::updater", "the signature library could not be loaded; no update can be verified",
               {{"error", missing}});
    return nullptr;
  }();
  return loaded;
}

}  // namespace

bool verify_signature(std::span<const std::byte> data, std::string_view public_key_b64,
                      std::string_view signature_b64) {
  const auto key = base64_decode(public_key_b64);
  const auto signature = base64_decode(signature_b64);
  // An Ed25519 key is 32 bytes, 44 characters in base64, and a signature is 64 bytes, 88
  // characters.
  if (!key || key->size() != 32 || !signature || signature->size() != 64) return false;
  const Crypto* c = crypto();
  if (c == nullptr) return false;
  // The deleters are the loaded function pointers, since libcrypto is opened at run time. ctx is
  // declared after pkey and so is freed before it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      c->pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                 key->size()),
      c->pkey_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(c->md_ctx_new(), c->md_ctx_free);
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL then takes the
  // message in one EVP_DigestVerify() call, not in pieces.
  if (!ctx || c->digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Gives an empty span a real address, so that the library isn't passed a null pointer with
  // length 0.
  static const unsigned char kEmpty = 0;
  const auto* bytes = data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  // Only 1 means a match. A mismatch gives 0 and other errors may be negative, so testing for
  // nonzero would accept some failures.
  return c->digest_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          bytes, data.size()) == 1;
}

}  // namespace tarvell::ui::update_fw
