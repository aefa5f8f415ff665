// Wrappers of the boot environment driver's variable and flash requests.
// They share one device, opened by the first call of any thread and kept
// for the life of the process. They take no lock around the requests and
// log nothing; each issues its request once.
#pragma once

#include <cstdint>

// 0 when the device is open (opened now if it was not); -1 when it does not
// open, and the next call tries again.
int bootenv_open();

// Request 6. index -1: the variable called name; n >= 0: the n-th
// variable, whose name is copied into name (256 bytes). value (256 bytes)
// gets the value. 0; -1 name or value missing (or a name over 255
// characters); -2 the device does not open; -3 the driver refuses (value
// is then an empty text, name untouched).
int bootenv_get(char* name, char* value, int index);

// Request 7: 0; -1 name missing or empty, value missing, or either over
// 255 characters; -2 the device does not open; -3 the driver refuses.
int bootenv_set(const char* name, const char* value);

// Request 100: the size of the flash sector that holds address; -1 the
// device does not open, -2 the driver refuses.
int bootenv_flash_sector_size(std::uint32_t address);
// Request 101: the boot environment's flash address; -1, -2 as above.
int bootenv_get_env_addr();
// Request 102: the bytes the driver read; -1 no buffer or the device does
// not open, -2 the driver refuses.
int bootenv_flash_read(std::uint32_t address, std::uint32_t length, void* buffer);
// Request 103: the bytes the driver wrote, as it reports them; the
// driver's own negative result when it refuses; -1 no buffer or the device
// does not open.
int bootenv_flash_write(std::uint32_t address, std::uint32_t length, const void* buffer);
// Request 8192 with the caller's record: 0; -1 no record, -2 the device
// does not open, -3 the driver refuses.
int bootenv_raw_request(void* record);

// Closes the kept device, so that the next call opens the device of the
// board installed now. Tests only, while no other thread uses the wrappers.
void bootenv_forget();
