/*
 * Compares the SHA-256 and MD5 helpers with one table of known digests by several routes: one-shot
 * hex, raw MD5 bytes, many threads at once, and incremental updates in chunks of different sizes.
 * The last test reuses one incremental object to show that reading its digest resets it.
 */
#include "halvet_mordane/utils/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace digest = halvet_mordane::utils::digest;

namespace {

// Expected digests are hashlib's hexdigest() for the same bytes.
struct Vector {
  // A std::string and not a C string, because one entry contains NUL bytes.
  std::string data;
  const char* sha256;
  const char* md5;
};

// The million-byte entry has to stay last: the thread test leaves out the final entry by its
// position.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "900150983cd24fb0d6963f7d28e17f72"},
    {"h\u00e9llo \U0001F600", "a53c56966616f0ec3ed9db7ea07a6034430149528bbaba8966c284f9373669c2",
     "207dd4f0cd7a4f13b4932646cd1f8f2b"},
    {std::string("\x00\xff\x00\xff\x00\xff", 6),
     "47e37c66767711a2c885d2042cae4b2969ec800b46bfd45d0b422e62c77c6410", "6aae5f5580123f99090c5338ce4e65ee"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "7707d6ae4e027c70eea2a935c2296f21"},
};

TEST(Digest, OneShotHexDigests) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(digest::sha256_hex(v.data), v.sha256) << v.data.size();
    EXPECT_EQ(digest::md5_hex(v.data), v.md5) << v.data.size();
  }
}

TEST(Digest, MD5BytesAreTheHexDigestsBytes) {
  for (const Vector& v : kVectors) {
    std::string hex;
    // Read as unsigned so that the shift gives 0 to 15; the high half is written first, so byte
    // 0x90 becomes "90".
    for (const unsigned char byte : digest::md5_bytes(v.data)) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += kHex[byte >> 4];
      hex += kHex[byte & 0xF];
    }
    EXPECT_EQ(hex, v.md5) << v.data.size();
  }
}

// Every thread hashes with the same digests, fetched once: threads hashing at once, switching
// between the two kinds, must each get their own answers.
TEST(Digest, OneShotDigestsOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // One slot per thread, so the counts need no lock; they are read after the joins.
  std::vector<int> wrong(8, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&wrong, t] {
      for (int round = 0; round < 40; ++round) {
        for (std::size_t i = 0; i + 1 < std::size(kVectors); ++i) {
          // The offset t starts each thread at a different entry: thread 0 begins with the empty
          // text while thread 1 begins with "abc".
          const Vector& v = kVectors[(i + t) % (std::size(kVectors) - 1)];
          if (digest::sha256_hex(v.data) != v.sha256) ++wrong[t];
          if (digest::md5_hex(v.data) != v.md5) ++wrong[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(Digest, IncrementalMatchesOneShotForAnySplit) {
  for (const Vector& v : kVectors) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{65536}}) {
      // Feeding the million-byte entry one byte at a time would take a million updates.
      if (chunk == 1 && v.data.size() > 10000) continue;
      digest::Sha256 h;
      // Empty data never enters this loop, so a digest with no update at all must equal that of
      // the empty text.
      for (std::size_t i = 0; i < v.data.size(); i += chunk)
        h.update(std::string_view(v.data).substr(i, chunk));
      EXPECT_EQ(h.hexdigest(), v.sha256) << v.data.size() << " in chunks of " << chunk;
    }
  }
}

TEST(Digest, HexdigestStartsAFreshDigest) {
  digest::Sha256 h;
  h.update("The quick brown fox ");
  h.update("");
  h.update("jumps over the lazy dog");
  EXPECT_EQ(h.hexdigest(), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  // Nothing was added since the last hexdigest, so this is the digest of the empty text.
  EXPECT_EQ(h.hexdigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  h.update("abc");
  EXPECT_EQ(h.hexdigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
