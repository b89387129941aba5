/*
 * Runs the number parser over a table of texts, checking for each both the result and what is left
 * in the output variable.
 */
#include "secd_common/sec_num.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(SecNumTest, takes_a_whole_decimal_in_range_and_nothing_else) {
  struct Row {
    const char *text;
    // Both bounds belong to the range: with -20 and 19, those two values are taken, while -21 and
    // 20 are refused.
    int64_t lo, hi;
    int ok;
    int64_t value;  // *out afterwards: left at -99 when refused
  } rows[] = {
      {"0", -20, 19, 1, 0},
      {"19", -20, 19, 1, 19},
      {"-20", -20, 19, 1, -20},
      {"20", -20, 19, 0, -99},
      {"-21", -20, 19, 0, -99},
      {"+5", -20, 19, 1, 5},
      {"-0", -20, 19, 1, 0},
      {"08", -20, 19, 1, 8},  // decimal, never octal
      {" 5", -20, 19, 1, 5},
      {"\t\n 5", -20, 19, 1, 5},
      {"5 ", -20, 19, 0, -99},
      {"1\n", -20, 19, 0, -99},
      {"5x", -20, 19, 0, -99},
      {"0x1", -20, 19, 0, -99},
      {"1e3", 0, 5000, 0, -99},
      {"", -20, 19, 0, -99},
      {" ", -20, 19, 0, -99},
      {"-", -20, 19, 0, -99},
      {"+", -20, 19, 0, -99},
      {"--1", -20, 19, 0, -99},
      {"+-1", -20, 19, 0, -99},
      {"- 1", -20, 19, 0, -99},
      {"9223372036854775807", 0, INT64_MAX, 1, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, 0, 1, INT64_MIN},
      {"9223372036854775808", 0, INT64_MAX, 0, -99},
      {"-9223372036854775809", INT64_MIN, 0, 0, -99},
      {"99999999999999999999", -20, 19, 0, -99},
  };
  // The rows one past the 64-bit limits use that limit as their bound. A parser that clamped
  // 9223372036854775808 to INT64_MAX would find it in range, so overflow must be detected
  // separately.
  for (const Row &r : rows) {
    int64_t v = -99;
    EXPECT_EQ(secNum_parse(r.text, r.lo, r.hi, &v), r.ok) << '"' << r.text << '"';
    EXPECT_EQ(v, r.value) << '"' << r.text << '"';
  }
}

}  // namespace
