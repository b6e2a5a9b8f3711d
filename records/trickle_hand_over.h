// The record of the trickle being handed over to the client
// ("vbox_trickle_sent.txt": its digest, " written" once the trickle is in
// "trickle_up.xml", a newline, its name), written before the hand-over and
// removed after it, so that a run that ended in between does not send the
// same trickle twice. What a run makes of the record is the driver's
// (driver/guest_files.h). One thread at a time.
#ifndef GK_RECORDS_TRICKLE_HAND_OVER_H
#define GK_RECORDS_TRICKLE_HAND_OVER_H

#include <string>

// The digest that names a trickle's body in the record: its MD5 and length.
std::string trickle_digest(const std::string& text);

// Reads the record: true with the trickle's name and digest, and `written`
// when the record says the trickle is in "trickle_up.xml"; false when none is
// there or it has no newline (a damaged record names no trickle), and then
// name, digest and written are untouched.
bool read_trickle_hand_over(std::string& name, std::string& digest, bool& written);
// Records the trickle `name` with `digest`, as written into
// "trickle_up.xml" or not yet, durably: true on success.
bool write_trickle_hand_over(const std::string& name, const std::string& digest, bool written);
// Removes the record.
void remove_trickle_hand_over();

#endif  // GK_RECORDS_TRICKLE_HAND_OVER_H
