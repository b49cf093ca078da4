#include "tavex-ann/binary/binary_codes.h"

#include <cmath>

#include <gtest/gtest.h>

namespace roz::tavex {
namespace {

TEST(BinaryCodes, TransformShapeAndStableSigns) {
  struct Case {
    std::uint64_t dim, code_words, block_size;
  };
  for (const Case c : {Case{1, 1, 1}, Case{64, 1, 64}, Case{65, 2, 1}, Case{96, 2, 32}, Case{100, 2, 4}, Case{768, 12, 256}}) {
    auto t = BinaryCodes::new_transform(c.dim).value();
    EXPECT_EQ(t.code_words(), c.code_words) << c.dim;
    EXPECT_EQ(t.block_size(), c.block_size) << c.dim;
    EXPECT_EQ(t.coded_points(), 0u);
    for (float s : t.signs()) ASSERT_TRUE(s == 1.0f || s == -1.0f);
  }
  auto small = binary_signs(10).value();
  auto large = binary_signs(768).value();
  EXPECT_TRUE(std::equal(small.begin(), small.end(), large.begin()));
  EXPECT_EQ(binary_signs(768).value(), large);
  // Both signs occur.
  EXPECT_NE(std::count(large.begin(), large.end(), 1.0f), 0);
  EXPECT_NE(std::count(large.begin(), large.end(), -1.0f), 0);
}

TEST(BinaryCodes, EncodeAppliesSignsAndBlockTransform) {
  std::vector<std::uint64_t> out(1, 0);
  const std::vector<float> plus = {1, 1};
  ASSERT_TRUE(BinaryCodes::encode_vector(std::vector<float>{1, -3}, plus, 2, out));
  EXPECT_EQ(out[0], 0b10u);  // (1, -3) -> (-2, 4)

  // Zeros (and -0.0) set every bit; NaN leaves its bit clear.
  std::vector<std::uint64_t> zeros(2, 0);
  std::vector<float> z(65, 0.0f);
  z[3] = -0.0f;
  auto signs = binary_signs(65).value();
  ASSERT_TRUE(BinaryCodes::encode_vector(z, signs, 1, zeros));
  EXPECT_EQ(zeros[0], ~0ull);
  EXPECT_EQ(zeros[1], 1u);
  std::vector<std::uint64_t> one(1, 0);
  ASSERT_TRUE(BinaryCodes::encode_vector(std::vector<float>{NAN}, std::vector<float>{1}, 1, one));
  EXPECT_EQ(one[0], 0u);

  // Dimension 1: the bit is the sign of v * sign.
  auto s1 = binary_signs(1).value();
  auto built = BinaryCodes::build(std::vector<float>{2.0f, -2.0f}, 1).value();
  EXPECT_EQ(built.code(0)[0], s1[0] > 0 ? 1u : 0u);
  EXPECT_EQ(built.code(1)[0], s1[0] > 0 ? 0u : 1u);
}

TEST(BinaryCodes, BuildChecksAndMatchesPerVectorEncoding) {
  EXPECT_EQ(BinaryCodes::build(std::vector<float>{1}, 0).error().to_string(),
            "invalid input: binary-code vector dimension must be greater than zero");
  EXPECT_EQ(BinaryCodes::build(std::vector<float>{1, 2, 3}, 2).error().to_string(),
            "invalid input: binary-code vector length 3 must be divisible by dimension 2");
  EXPECT_TRUE(BinaryCodes::build(std::vector<float>{1, NAN}, 2).error().to_string().starts_with(
      "invalid input: binary-code vector value at flat index 1"));
  std::vector<float> v;
  for (int i = 0; i < 96 * 300; ++i) v.push_back(std::sin(i * 0.37f));
  platform::WorkerPool one(1), many(4);
  auto a = BinaryCodes::build(v, 96, one).value();
  auto b = BinaryCodes::build(v, 96, many).value();
  EXPECT_TRUE(std::equal(a.words().begin(), a.words().end(), b.words().begin(), b.words().end()));
  std::vector<std::uint64_t> code(2, 0);
  ASSERT_TRUE(BinaryCodes::encode_vector(std::span(v).subspan(96 * 123, 96), a.signs(), a.block_size(), code));
  EXPECT_EQ(code[0], a.code(123)[0]);
  EXPECT_EQ(code[1], a.code(123)[1]);
  EXPECT_EQ(a.code(5)[1] >> 32, 0u);
}

TEST(BinaryCodes, ValidateRefusesMalformedParts) {
  auto signs = [](std::size_t n) { return binary_signs(n).value(); };
  struct Case {
    const char* name;
    std::vector<std::uint64_t> words;
    std::uint64_t code_words;
    std::vector<float> signs;
    std::uint64_t block_size;
    const char* expected;
  };
  auto bad_sign = signs(4);
  bad_sign[2] = 1.0000001f;
  auto neg_zero = signs(4);
  neg_zero[0] = -0.0f;
  const Case cases[] = {
      {"dim", {}, 1, {}, 1, "invalid format: binary-code dimension must be greater than zero"},
      {"code words", {}, 1, signs(65), 1, "invalid format: binary code_words 1 must equal ceil(65/64) = 2"},
      {"length", {1, 2, 3}, 2, signs(65), 1, "invalid format: binary code length 3 must be divisible by code_words 2"},
      {"block 0", {}, 1, signs(4), 0, "invalid format: binary block size 0 must be a nonzero power of two dividing dimension 4"},
      {"block 8", {}, 1, signs(4), 8, "invalid format: binary block size 8 must be a nonzero power of two dividing dimension 4"},
      {"block 1", {}, 1, signs(4), 1, nullptr},
      {"sign", {}, 1, bad_sign, 4, "invalid format: binary sign for dimension 2 must be -1 or 1, got 1.0000001"},
      {"negative zero", {}, 1, neg_zero, 4, "invalid format: binary sign for dimension 0 must be -1 or 1, got -0"},
      {"tail bits", {0, 1, 0, 2}, 2, signs(65), 1, "invalid format: binary code sets bits beyond the vector dimension"},
      {"tail ok", {~0ull, 1, 5, 1}, 2, signs(65), 1, nullptr},
      {"full words", {~0ull, ~0ull}, 2, signs(128), 128, nullptr},
  };
  for (const auto& c : cases) {
    auto r = BinaryCodes::validate(c.words, c.code_words, c.signs, c.block_size);
    if (c.expected == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace roz::tavex
