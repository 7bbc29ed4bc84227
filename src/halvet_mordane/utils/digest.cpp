#include "halvet_mordane/utils/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace halvet_mordane::utils::digest {

namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// OpenSSL fails here only when it cannot allocate or its provider is broken.
void check(int ok) {
  if (ok != 1) throw std::runtime_error("OpenSSL digest failure");
}

// OpenSSL 3 looks a digest named by `EVP_sha256()` and its kind up in its provider store on every
// init, walking every name it knows under one process-wide lock: with thirty parsers hashing the files
// they read, the lookups and the waits for that lock took more processor time than the hashing. Fetched
// once here, the digest is reused by every thread; should the fetch fail, the named digest still works
// the slow way. Kept for the process's life, as OpenSSL keeps its own.
const EVP_MD* fetched(const char* name, const char* properties, const EVP_MD* fallback) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, properties);
  return md != nullptr ? md : fallback;
}

const EVP_MD* sha256() {
  static const EVP_MD* const kSha256 = fetched("SHA256", nullptr, EVP_sha256());
  return kSha256;
}

// MD5 serves only as a fixed, well-spread hash, never for security: it is fetched without the FIPS
// property, so that it stays available where MD5 is barred for security use.
const EVP_MD* md5() {
  static const EVP_MD* const kMd5 = fetched("MD5", "-fips", EVP_md5());
  return kMd5;
}

Context new_context(const EVP_MD* md) {
  Context ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  check(EVP_DigestInit_ex(ctx.get(), md, nullptr));
  return ctx;
}

// A finished digest's bytes.
struct Raw {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
};

Raw finish(EVP_MD_CTX* ctx) {
  Raw raw;
  check(EVP_DigestFinal_ex(ctx, raw.bytes, &raw.length));
  return raw;
}

std::string hex(const Raw& raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.length * 2);
  for (unsigned int i = 0; i < raw.length; ++i) {
    out += kHex[raw.bytes[i] >> 4];
    out += kHex[raw.bytes[i] & 0xF];
  }
  return out;
}

Raw one_shot(const EVP_MD* md, std::string_view data) {
  Context ctx = new_context(md);
  check(EVP_DigestUpdate(ctx.get(), data.data(), data.size()));
  return finish(ctx.get());
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  return hex(one_shot(sha256(), data));
}

std::string md5_hex(std::string_view data) {
  return hex(one_shot(md5(), data));
}

std::array<unsigned char, 16> md5_bytes(std::string_view data) {
  const Raw raw = one_shot(md5(), data);
  if (raw.length != 16) throw std::runtime_error("OpenSSL digest failure");
  std::array<unsigned char, 16> out{};
  std::copy(raw.bytes, raw.bytes + 16, out.begin());
  return out;
}

struct Sha256::State {
  Context ctx = new_context(sha256());
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  check(EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()));
}

std::string Sha256::hexdigest() {
  std::string text = hex(finish(state_->ctx.get()));
  check(EVP_DigestInit_ex(state_->ctx.get(), sha256(), nullptr));
  return text;
}

std::string uuid4_hex(bool with_hyphens) {
  thread_local std::random_device source;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = source();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (with_hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace halvet_mordane::utils::digest
