// The KEY=value context that lumo-format jobs receive on the floppy mailbox.
#include "wrapper/floppy_context.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(FloppyContext, SixLinesInOrder) {
    APP_INIT_DATA aid;
    snprintf(aid.user_name, sizeof(aid.user_name), "%s", "Ada & Co");
    snprintf(aid.authenticator, sizeof(aid.authenticator), "%s", "a1b2c3");
    aid.userid = 12;
    aid.hostid = -3;
    aid.user_total_credit = 1e20;
    aid.host_total_credit = 0.5;
    EXPECT_EQ(floppy_context_lines(aid),
              "QUARN_USERNAME=Ada & Co\n"
              "QUARN_AUTHENTICATOR=a1b2c3\n"
              "QUARN_USERID=12\n"
              "QUARN_HOSTID=-3\n"
              "QUARN_USER_TOTAL_CREDIT=1e+20\n"
              "QUARN_HOST_TOTAL_CREDIT=0.5\n");
}

}  // namespace
