/*
 * Turns an error code into text through a switch generated from the header's table, with a
 * formatted fallback for codes that the table lacks.
 */
#include "support/error_numbers.h"

#include <stdio.h>

const char* quarnerror(int code) {
  switch (code) {
#define GK_ERROR_TEXT(name, value, text) \
  case value:                            \
    return text;
    // Each table row becomes one case, so two rows with the same number fail to compile here. The
    // returned literals stay valid for the whole run.
    GK_ERROR_CODES(GK_ERROR_TEXT)
#undef GK_ERROR_TEXT
    default:
      break;
  }
  // Static because the pointer is handed to the caller; the longest result, "Error -2147483648",
  // fits easily in 64 bytes.
  static char unknown[64];
  snprintf(unknown, sizeof(unknown), "Error %d", code);
  return unknown;
}
