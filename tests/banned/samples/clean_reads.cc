// Nothing here is a place: banned names in comments, literals and members.
// fopen("x", "w"); sleep(1); exit(1); getcwd(buf, 1024);
#include <stdio.h>

/* a block comment: open("x", O_WRONLY); abort(); */
const char* const kText = "fopen(path, \"w\") and exit(1)";
const char kQuote = '(';
const char* const kRaw = R"gk(sleep(5); _exit(3); "quoted" )gk";

struct RUNNER {
  void sleep(int);
  int exit(int code) { return code; }
};

struct CLOCK_TEST {
  static void open(int);  // a member declared
};

void CLOCK_TEST::open(int) {}

int uses(RUNNER& r) {
  int n = 1'000;
  CLOCK_TEST::open(n);  // a class's own function
  return r.exit(n);
}
