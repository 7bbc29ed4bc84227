#include "halvet_mordane/utils/digest.h"

#include <openssl/evp.h>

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

Context new_context(const EVP_MD* md) {
  Context ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  check(EVP_DigestInit_ex(ctx.get(), md, nullptr));
  return ctx;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx, raw, &length));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[raw[i] >> 4];
    out += kHex[raw[i] & 0xF];
  }
  return out;
}

std::string one_shot(const EVP_MD* md, std::string_view data) {
  Context ctx = new_context(md);
  check(EVP_DigestUpdate(ctx.get(), data.data(), data.size()));
  return finish_hex(ctx.get());
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  return one_shot(EVP_sha256(), data);
}

std::string md5_hex(std::string_view data) {
  return one_shot(EVP_md5(), data);
}

struct Sha256::State {
  Context ctx = new_context(EVP_sha256());
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  check(EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()));
}

std::string Sha256::hexdigest() {
  std::string hex = finish_hex(state_->ctx.get());
  check(EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr));
  return hex;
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
