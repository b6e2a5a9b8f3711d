#include "driver/floppy_context.h"

#include <cstdio>

#include "runtime/filenames.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/util.h"
#include "support/vboxlog.h"

std::string floppy_context_lines(const APP_INIT_DATA& aid) {
  std::string text;
  char buf[512];
  snprintf(buf, sizeof(buf), "QUARN_USERNAME=%s\n", aid.user_name);
  text += buf;
  snprintf(buf, sizeof(buf), "QUARN_AUTHENTICATOR=%s\n", aid.authenticator);
  text += buf;
  snprintf(buf, sizeof(buf), "QUARN_USERID=%d\n", aid.userid);
  text += buf;
  snprintf(buf, sizeof(buf), "QUARN_HOSTID=%d\n", aid.hostid);
  text += buf;
  snprintf(buf, sizeof(buf), "QUARN_USER_TOTAL_CREDIT=%.17g\n",
           quarn_finite_or_zero(aid.user_total_credit));
  text += buf;
  snprintf(buf, sizeof(buf), "QUARN_HOST_TOTAL_CREDIT=%.17g\n",
           quarn_finite_or_zero(aid.host_total_credit));
  text += buf;
  return text;
}

void set_floppy_image(APP_INIT_DATA& aid, VBOX_BASE& vm) {
  if (!vm.job.enable_floppyio) return;
  std::string text;
  if (vm.job.enable_lumo_dataformat) {
    text = floppy_context_lines(aid);
  } else if (read_foreign_file(kInitDataFile, kInitDataCap, text) != 0) {
    vboxlog_msg("WARNING: Cannot write init_data.xml to floppy abstration device");
    text.clear();
  }
  vm.write_floppy(text);
}
