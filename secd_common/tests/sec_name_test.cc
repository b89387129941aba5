// Random names: exactly the characters asked for, from the name alphabet, and
// different each time.
#include "secd_common/sec_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(SecName, fills_exactly_n_characters_of_the_alphabet) {
  for (size_t n : {0, 1, 6, 12, 63, 64, 65, 200}) {
    // Eight guard characters follow the name. '#' is outside the alphabet, so a write past n
    // shows, and so does a position below n that was never filled.
    std::string buf(n + 8, '#');
    ASSERT_EQ(secName_random(buf.data(), n, 0), 0) << n;
    for (size_t i = 0; i < n; ++i)
      EXPECT_TRUE(isalnum(static_cast<unsigned char>(buf[i])) != 0) << n << " at " << i;
    EXPECT_EQ(buf.substr(n), std::string(8, '#')) << "nothing written past " << n;
  }
  char c[12];
  EXPECT_EQ(secName_random(c, sizeof c, 1), 0) << "a booted machine has its source ready";
}

TEST(SecName, names_do_not_repeat) {
  std::set<std::string> seen;
  std::set<char> letters;
  for (int i = 0; i < 1000; ++i) {
    char name[12];
    ASSERT_EQ(secName_random(name, sizeof name, 0), 0);
    // The name has no terminating zero, so its length must be given.
    seen.emplace(name, sizeof name);
    letters.insert(name, name + sizeof name);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // 12,000 characters over 62 symbols give each about 194 turns, so a missing one means a faulty
  // choice, not bad luck.
  EXPECT_EQ(letters.size(), 62u) << "every letter and digit turns up";
}

}  // namespace
