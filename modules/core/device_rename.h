// Device rename (message 2002): the old number file goes into the dated
// backup folder, the new number is written and the board reboots, so the
// whole start-up runs again under the new identity. The newest backup is
// also the fallback number when the number file is missing or empty
// (read_device_back_fail in core/device_id.h).
#pragma once

// 0: number file missing (nothing done), the same number or a rename
// already done in this run (ignored), or the new number written (reboot
// requested). A number file that holds no device number (empty, broken)
// is replaced without a backup, so the newest backup stays a good number. -1: refused input, or the backup folder, the move or the
// write failed. Renames are serialised; the same 2002 arrives once per broker.
int device_changename_back(const char* date, const char* new_number);

// The new number becomes every topic name and URL: a device number
// (device_number_valid) of printable ASCII characters, no white space.
bool device_number_acceptable(const char* number);

// Backup folder (created with mode 0755 per component). 0 or -1.
int create_directory_if_not_exists(const char* path);
// Moves source to directory/new_name, copying across file systems. 0 or -1.
int rename_and_move_file(const char* source, const char* new_name, const char* directory);
// Raw byte copy, flushed to disk. 0 or -1 (a partial target is removed).
int copy_file(const char* source, const char* target);

// Tests only: forget that a rename was done in this run.
void device_rename_reset_for_test(void);
