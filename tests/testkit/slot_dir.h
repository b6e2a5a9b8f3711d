// The test kit's slot directory under its older name.
#ifndef GK_TESTS_TESTKIT_SLOT_DIR_H
#define GK_TESTS_TESTKIT_SLOT_DIR_H

#include "testkit/testkit.h"

using testkit::SlotDir;

#endif  // GK_TESTS_TESTKIT_SLOT_DIR_H
