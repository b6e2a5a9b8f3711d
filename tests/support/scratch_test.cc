/*
 * Checks that scratch memory comes zeroed and writable to its last byte, and that a record placed
 * in it is constructed and destroyed exactly once, by counting live objects.
 */
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

namespace {

struct COUNTED {
  static int alive;
  // Has no initializer and the constructor leaves it alone, so it reads as 0 only if the memory
  // beneath was zeroed.
  char text[100000];
  double value = 1.5;
  std::string name = "default";
  COUNTED() { alive++; }
  ~COUNTED() { alive--; }
};
int COUNTED::alive = 0;

TEST(Scratch, HoldsOneConstructedRecordUntilDestroyed) {
  {
    SCRATCH<COUNTED> a;
    SCRATCH<COUNTED> b;
    EXPECT_EQ(COUNTED::alive, 2);
    EXPECT_NE(&*a, &*b);
    // Default members set, the rest zeroed, and all of it writable.
    EXPECT_EQ(a->value, 1.5);
    EXPECT_EQ(a->name, "default");
    EXPECT_EQ(a->text[0], 0);
    EXPECT_EQ(a->text[sizeof a->text - 1], 0);
    a->text[sizeof a->text - 1] = 'x';
    a->name.assign(1000, 'n');  // the destructor must free what the record owns
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&*a) % alignof(COUNTED), 0u);
  }
  EXPECT_EQ(COUNTED::alive, 0);
}

TEST(Scratch, MemoryIsZeroedAndWritableToItsLastByte) {
  // 12293 bytes, so the last one, at offset 12292, lies past the third 4096-byte block.
  const size_t size = 3 * 4096 + 5;
  char* p = static_cast<char*>(map_scratch(size));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[size - 1], 0);
  p[size - 1] = 'z';
  unmap_scratch(p, size);
}

}  // namespace
