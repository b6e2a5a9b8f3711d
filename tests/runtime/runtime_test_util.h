// The runtime tests reach the test kit (tests/testkit) as rt_test.
#ifndef GK_TESTS_RUNTIME_RUNTIME_TEST_UTIL_H
#define GK_TESTS_RUNTIME_RUNTIME_TEST_UTIL_H

#include "testkit/testkit.h"

namespace rt_test = testkit;

#endif  // GK_TESTS_RUNTIME_RUNTIME_TEST_UTIL_H
