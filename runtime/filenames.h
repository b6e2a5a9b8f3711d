// The names of the slot directory's files, each spelled once here, and
// logical file names: in the slot directory a logical name is the file
// itself (or a symbolic link to it), or a one-line link file whose
// "<soft_link>" element names the real file. Thread-safe on distinct
// buffers.
#ifndef GK_RUNTIME_FILENAMES_H
#define GK_RUNTIME_FILENAMES_H

#include <string>

// The client protocol's files.
inline constexpr char kInitDataFile[] = "init_data.xml";
inline constexpr char kLockFile[] = "quarn_lockfile";
inline constexpr char kFinishCalledFile[] = "quarn_finish_called";
inline constexpr char kTemporaryExitFile[] = "quarn_temporary_exit";
inline constexpr char kTrickleUpFile[] = "trickle_up.xml";
inline constexpr char kUploadRequestPrefix[] = "quarn_ufr_";
inline constexpr char kUploadStatusPrefix[] = "quarn_ufs_";
inline constexpr char kGraphicsStatusFile[] = "graphics_status.xml";
inline constexpr char kMmapFile[] = "quarn_mmap_file";

// The job's and the VM's files.
inline constexpr char kJobFile[] = "vbox_job.xml";
inline constexpr char kCheckpointFile[] = "vbox_checkpoint.xml";
inline constexpr char kWebapiFile[] = "vbox_webapi.xml";
inline constexpr char kRemoteDesktopFile[] = "vbox_remote_desktop.xml";
inline constexpr char kTraceFile[] = "vbox_trace.txt";
inline constexpr char kReplayFile[] = "vbox_replay.txt";
inline constexpr char kDiskImageFile[] = "vm_image.vdi";
inline constexpr char kCacheDiskFile[] = "vm_cache.vdi";
inline constexpr char kIsoImageFile[] = "vm_isocontext.iso";
inline constexpr char kOutputFile[] = "output";
// The final result, recorded before the end-of-job clean-up removes the VM.
inline constexpr char kFinalResultFile[] = "vbox_final_result.xml";
// The trickle being handed over to the client, from just before the
// hand-over until its trigger file is deleted: its digest and its name.
inline constexpr char kTrickleSentFile[] = "vbox_trickle_sent.txt";
// The intermediate uploads the client has finished, each with what identifies
// the content it uploaded, so that a later run does not upload it again.
inline constexpr char kUploadsDoneFile[] = "vbox_uploads_done.txt";
// The folder shared with the guest, which holds its trigger files.
inline constexpr char kSharedDir[] = "shared";

// Whether `name` is a file name without a folder part: not empty, no '/'.
bool is_plain_file_name(const std::string& name);

// The job's disk image: kDiskImageFile for index 0, else
// "vm_image_<index>.vdi" (the --vmimage option).
std::string disk_image_file(int vmimage_index);
// The floppy image: "vm_floppy.img" standalone, else "vm_floppy_<slot>.img".
std::string floppy_image_file(bool standalone, int slot);

// The name to open for `logical_name` into `file_name` (at most len-1
// characters): the link file's target, or else the logical name itself.
// 0, or ERR_NULL when `logical_name` (or `file_name`) is null.
int quarn_resolve_filename(const char* logical_name, char* file_name, int len);
// The same with a growable result.
int quarn_resolve_filename_s(const char* logical_name, std::string& file_name);

// For a link file `file` pointing into "../../<project_dir>/", the part of
// its target after that prefix; empty when the file cannot be read, holds
// no link or points elsewhere.
std::string resolve_soft_link(const char* project_dir, const char* file);

#endif  // GK_RUNTIME_FILENAMES_H
