// The job's context that guestkeeper hands to the guest on the floppy-image
// mailbox once the VM is online: the client's whole init data file, or, for
// jobs in the lumo data format, six KEY=value lines about user and host.
#ifndef GK_DRIVER_FLOPPY_CONTEXT_H
#define GK_DRIVER_FLOPPY_CONTEXT_H

#include <string>

#include "hypervisor/vbox_base.h"
#include "init_data/app_init_data.h"

// The six "QUARN_...=value\n" lines built from aid, in their fixed order.
std::string floppy_context_lines(const APP_INIT_DATA& aid);

// Writes the context to the VM's floppy mailbox when the job enables it;
// without enable_floppyio nothing is read or written. An unreadable
// "init_data.xml" is logged and an empty text is written.
void set_floppy_image(APP_INIT_DATA& aid, VBOX_BASE& vm);

#endif  // GK_DRIVER_FLOPPY_CONTEXT_H
