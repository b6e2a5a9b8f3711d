// The KEY=value context that lumo-format jobs receive on the floppy mailbox.
#include "driver/floppy_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "floppy/floppyio.h"
#include "scripted_vm.h"
#include "testkit/testkit.h"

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

// What the guest finds on its floppy once the VM is online: the init data file
// byte for byte up to its first NUL, or the six lines for lumo-format jobs.
TEST(FloppyContext, GuestReceivesTheInitDataOrTheLumoLines) {
  struct Case {
    bool lumo;
    std::string init_data, received;
  } cases[] = {
      {false, "<app_init_data>\n<userid>7</userid>\n</app_init_data>\n",
       "<app_init_data>\n<userid>7</userid>\n</app_init_data>\n"},
      {false, std::string("<app_init_data>\0tail", 20), "<app_init_data>"},
      {true, "<app_init_data/>\n",
       "QUARN_USERNAME=\nQUARN_AUTHENTICATOR=\nQUARN_USERID=5\nQUARN_HOSTID=0\n"
       "QUARN_USER_TOTAL_CREDIT=0\nQUARN_HOST_TOTAL_CREDIT=0\n"},
  };
  for (const Case& c : cases) {
    testkit::SlotDir slot;
    ASSERT_TRUE(slot.ok());
    testkit::SlotDir::write("init_data.xml", c.init_data);
    {
      APP_INIT_DATA aid;
      aid.userid = 5;
      ScriptedVm vm(aid);
      vm.job.enable_floppyio = true;
      vm.job.enable_lumo_dataformat = c.lumo;
      vm.floppy_ = new FloppyIONS::FloppyIO("vm_floppy.img");
      set_floppy_image(aid, vm);
    }  // the host's end of the image is closed
    FloppyIONS::FloppyIO guest("vm_floppy.img", FloppyIONS::F_NOCREATE |
                                                    FloppyIONS::F_KEEP_CONTENTS |
                                                    FloppyIONS::F_GUEST_SIDE);
    std::string received;
    EXPECT_GE(guest.receive(&received), 0);
    EXPECT_EQ(received, c.received) << c.init_data;
  }
}

}  // namespace
