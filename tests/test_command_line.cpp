/*
 * Checks how the size and exponent arguments are read from text, and how a size in bits becomes a
 * count of hex digits. Each table pairs a text with the value expected, or with nullopt where the
 * reader must refuse it.
 */
#include <gtest/gtest.h>

#include "keygen/command_line.h"

TEST(ReadSize, ReadsLikeAtoiWithinRange) {
  // Text without digits reads as 0, which falls below the minimum of 32. The row -4294967264 is 32
  // - 2^32, so cut to 32 bits it would pass as 32.
  const std::pair<const char*, std::optional<int>> rows[] = {
      {"32", 32},
      {"33", 33},
      {"  \t+1024", 1024},
      // Every white space atoi skips, not only the space.
      {" 64", 64},
      {"\t2048", 2048},
      {"\n64", 64},
      {"\v64", 64},
      {"\f64", 64},
      {"\r64", 64},
      {"\n", std::nullopt},
      {"32abc", 32},
      {"2147483644", 2147483644},  // the largest for which bits + 3 still fits
      {"31", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-2048", std::nullopt},
      {"2147483645", std::nullopt},  // bits + 3 would overflow
      {"4294967328", std::nullopt},  // atoi would wrap this to 32
      {"-4294967264", std::nullopt},
      {"99999999999999999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(keygen::read_size(text), expected) << text;
}

TEST(DigitCount, RoundsUpToWholeHexDigits) {
  EXPECT_EQ(keygen::digit_count(32), 8);
  EXPECT_EQ(keygen::digit_count(33), 9);
  EXPECT_EQ(keygen::digit_count(1024), 256);
  // The largest size read_size accepts: adding 3 to round up gives 2147483647, which still fits an
  // int, and dividing by 4 gives 536870911.
  EXPECT_EQ(keygen::digit_count(2147483644), 536870911);
}

TEST(ReadExponent, TakesThe32BitPatternAndRejectsUselessValues) {
  // Negative values down to -2^31 are taken modulo 2^32: -2147483647 becomes 2147483649, which is
  // odd and so accepted.
  const std::pair<const char*, std::optional<std::uint32_t>> rows[] = {
      {"0", 0u},
      {"abc", 0u},  // no leading digits: a drawn exponent
      {"-0", 0u},
      {"17", 17u},
      {" 65537xyz", 65537u},
      {"\t17", 17u},
      {"\n3", 3u},
      {"\v65537", 65537u},
      {"\f-1", 0xffffffffu},
      {"\r65537", 65537u},
      {"-1", 0xffffffffu},
      {"4294967295", 0xffffffffu},
      {"-2147483647", 0x80000001u},
      {"1", std::nullopt},
      {"2", std::nullopt},
      {"4", std::nullopt},
      {"12abc", std::nullopt},
      {"-2", std::nullopt},           // 4294967294
      {"-2147483648", std::nullopt},  // 0x80000000, even
      {"4294967296", std::nullopt},
      {"4294967297", std::nullopt},  // odd, but beyond 32 bits
      {"-2147483649", std::nullopt},
      {"100000000000000000000000000001", std::nullopt},
  };
  for (const auto& [text, expected] : rows)
    EXPECT_EQ(keygen::read_exponent(text), expected) << text;
}
