// The runtime tests reach the test kit's child processes and temporary
// directories (tests/testkit) as forked_child.
#ifndef GK_TESTS_RUNTIME_FORKED_CHILD_H
#define GK_TESTS_RUNTIME_FORKED_CHILD_H

#include "testkit/testkit.h"

namespace forked_child = testkit;

#endif  // GK_TESTS_RUNTIME_FORKED_CHILD_H
