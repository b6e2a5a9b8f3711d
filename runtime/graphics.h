// The graphics status file "graphics_status.xml" through which a job's
// graphics program learns how the job is doing, and memory-mapped files that
// an application can share with its graphics program.
#ifndef GK_RUNTIME_GRAPHICS_H
#define GK_RUNTIME_GRAPHICS_H

struct QUARN_STATUS;

// Replaces "graphics_status.xml" in the working directory with the current
// time, the three values and the status flags of quarn_status. 0, or -108
// when the file cannot be created (nothing written).
int quarn_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);

// Reads "graphics_status.xml" back. The four numbers and every field of
// `status` are zeroed first. 0; -108 when the file cannot be opened; -112 when
// its first element is not "graphics_status" or it ends before
// "</graphics_status>" (values read until then are kept).
int quarn_parse_graphics_status(double* updated_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, QUARN_STATUS* status);

// Creates (or opens) "quarn_<name>_<slot>" in the working directory, extends
// it to `size` bytes when shorter, maps it shared and sets its mode to 0660.
// The slot is the init data's (0 without one). Its address, or null for a
// size of 0 or less or any failure.
void* quarn_graphics_make_shmem(const char* name, int size);
// Attaches an existing "quarn_<name>_<slot>" whole. Its address, or null.
void* quarn_graphics_get_shmem(const char* name);

#endif  // GK_RUNTIME_GRAPHICS_H
