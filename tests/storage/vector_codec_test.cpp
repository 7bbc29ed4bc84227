/*
 * Checks the codec that turns an embedding of doubles into a byte string and back, four
 * little-endian bytes per value and nothing around them. Encoding narrows each value to a float
 * and decoding widens it again, so doubles may come back rounded while stored bytes survive a
 * round trip. Bad input is refused with an exception: ValueError for a broken length,
 * std::overflow_error for a finite value no float can hold.
 */
#include "halvet_mordane/storage/vector_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "halvet_mordane/utils/errors.h"

namespace {

using halvet_mordane::storage::_deserialize_embedding;
using halvet_mordane::storage::_serialize_embedding;
using halvet_mordane::storage::Embedding;

// Appends byte by byte so that zero bytes stay in the string; building it from a C string would
// stop at the first zero.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out += static_cast<char>(v);
  return out;
}

TEST(EmbeddingCodecTest, EncodesLittleEndianSinglePrecisionWithoutHeader) {
  struct Case {
    Embedding vector;
    std::string expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 1.0 is 0x3F800000 as a float, so its lowest byte comes first: 00 00 80 3F. 0.1 has no exact
  // float and rounds to 0x3DCCCCCD.
  const std::vector<Case> cases = {
      {{1.0}, bytes({0x00, 0x00, 0x80, 0x3F})},
      {{1.0, -0.5}, bytes({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xBF})},
      {{-2.5}, bytes({0x00, 0x00, 0x20, 0xC0})},
      {{inf}, bytes({0x00, 0x00, 0x80, 0x7F})},
      {{-inf}, bytes({0x00, 0x00, 0x80, 0xFF})},
      {{0.1}, bytes({0xCD, 0xCC, 0xCC, 0x3D})},
      {{-0.0}, bytes({0x00, 0x00, 0x00, 0x80})},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_serialize_embedding(c.vector), c.expected);
    const Embedding decoded = _deserialize_embedding(c.expected);
    ASSERT_EQ(decoded.size(), c.vector.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      EXPECT_EQ(decoded[i], static_cast<double>(static_cast<float>(c.vector[i])));
    }
  }
  // -0.0 equals 0.0, so the comparison in the loop would not notice a lost sign.
  EXPECT_TRUE(std::signbit(_deserialize_embedding(bytes({0x00, 0x00, 0x00, 0x80}))[0]));
}

TEST(EmbeddingCodecTest, StoredValuesComeBackInSinglePrecision) {
  EXPECT_EQ(_deserialize_embedding(_serialize_embedding(Embedding{0.1}))[0], 0.10000000149011612);
  // 1536 values of 4 bytes make exactly 6144, which leaves no room for a header.
  EXPECT_EQ(_serialize_embedding(Embedding(1536, 0.25)).size(), 6144u);
  EXPECT_EQ(_deserialize_embedding(bytes({0x00, 0x00, 0x80, 0x3F})), Embedding{1.0});
}

TEST(EmbeddingCodecTest, NaNIsStoredAsNaN) {
  const Embedding decoded =
      _deserialize_embedding(_serialize_embedding(Embedding{std::numeric_limits<double>::quiet_NaN()}));
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_TRUE(std::isnan(decoded[0]));
}

TEST(EmbeddingCodecTest, DataOfAnOddLengthIsRefusedWhole) {
  // 5 and 7 hold one whole value plus a remainder; even then nothing is decoded.
  for (std::size_t length : {1u, 2u, 3u, 5u, 7u}) {
    try {
      _deserialize_embedding(std::string(length, '\x01'));
      FAIL() << "length " << length << " was accepted";
    } catch (const halvet_mordane::utils::ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Embedding data length " + std::to_string(length) + " is not a multiple of 4 bytes");
    }
  }
}

TEST(EmbeddingCodecTest, AValueTooLargeForSinglePrecisionIsAnOverflow) {
  EXPECT_THROW(_serialize_embedding(Embedding{1.0, 1e39}), std::overflow_error);
  EXPECT_THROW(_serialize_embedding(Embedding{-std::numeric_limits<double>::max()}), std::overflow_error);
  // Just above the largest float, but still rounding down to it.
  const double near_max = static_cast<double>(std::numeric_limits<float>::max()) * (1.0 + 1e-9);
  // The excess of 1e-9 is well below half a float step at this size, about 3e-8 in relative terms,
  // so rounding to nearest gives the largest float.
  EXPECT_EQ(_deserialize_embedding(_serialize_embedding(Embedding{near_max}))[0],
            static_cast<double>(std::numeric_limits<float>::max()));
}

TEST(EmbeddingCodecTest, DecodingThenEncodingGivesBackTheSameBytes) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 200; ++round) {
    // round % 17 runs from 0 to 16 values, so the data is between 0 and 64 bytes long.
    std::string data(4 * (round % 17), '\0');
    for (char& c : data) c = static_cast<char>(byte(random));
    const Embedding decoded = _deserialize_embedding(data);
    // Converting a NaN between float and double may change its bits, so byte equality is not asked
    // of such data.
    if (std::any_of(decoded.begin(), decoded.end(), [](double v) { return std::isnan(v); })) continue;
    EXPECT_EQ(_serialize_embedding(decoded), data);
  }
}

}  // namespace
