// The configuration store: text values under upper-case key names, kept in
// memory as one image and persisted in two 8192-byte files written in turn.
//
// File layout (little-endian): CRC-16/KERMIT of bytes 2..8191 at offset 0,
// generation count (4..65278, wrapping to 4) at offset 2, then records
// [name len + 1][value len + 1][0][0][name NUL][value NUL] ending at a zero
// byte, then 0xFF up to 8192. A commit writes the file that was not loaded
// with the next generation, so a cut write always leaves the other intact.
//
// Every function takes one recursive lock and is safe from any thread.
#pragma once

#include <cstdint>

// Record operation results.
inline constexpr int CONFIG_OK = 0;
inline constexpr int CONFIG_FULL = 1;
inline constexpr int CONFIG_NOT_FOUND = 2;
inline constexpr int CONFIG_TOO_LONG = 3;
inline constexpr int CONFIG_BUFFER_SMALL = 4;
// A commit that could not write its file; the changes stay in memory.
inline constexpr int CONFIG_COMMIT_FAILED = 5;

inline constexpr int CONFIG_FILE_SIZE = 8192;

// Makes sure both files exist with 8192 bytes and loads. 0, or -1 when no
// file could be loaded (the store then starts empty).
int ConfigParamInit();

// Copies the value and its NUL into dst when the value's length with its
// NUL is smaller than dstlen (taken as 16-bit): 0; else 4 and dst untouched;
// 2 when the name is not stored (or null). A null dst gives 4.
int ConfigGetParam(const char* name, void* dst, unsigned dstlen);

// Stores value under name; a null or empty value deletes the name; an equal
// value changes nothing. 0; 1 store full (nothing changed); 3 name or value
// of 100 characters or more, or a null or empty name.
int ConfigSetParam(const char* name, const char* value);

// Writes the other file and reloads when something changed. 0, or
// CONFIG_COMMIT_FAILED with the changes still in memory and still marked.
int ConfigCommit();

// Copies the name of the n-th record (from 1, store order) when its length
// with its NUL is smaller than dstlen: 0; 4 too long (or null dst); 2 no
// such record.
int ConfigGetParamName(int n, void* dst, unsigned dstlen);

// Rewrites both files as empty stores at generation 4 and reloads. Always 0.
int ConfigClearAll();

// 0, or 2 when the name is not stored.
int ConfigDeleteParam(const char* name);

// Appends a record without looking for an existing one: 0, 1 or 3.
int ConfigAddParam(const char* name, const char* value);

// Rebuilds the image from the newer valid file and repairs the other one;
// drops uncommitted changes.
void ConfigLoad();

// *capacity := 8192, *used := bytes taken by the records. 0, or 2 when the
// record list is broken.
int ConfigGetUsage(int* capacity, int* used);

// Continues a CRC-16/KERMIT (reflected 0x8408, no final XOR) over len bytes.
std::uint16_t ConfigCrc16Update(unsigned crc, const char* data, int len);

// Test hook: raw write into config1 (which 0) or config2 (other values)
// behind the store's back. offset -1 fills the file with 8192 bytes of 0xFF
// (8192, or -3 on a short write); offset 0..8191 writes min(len, 8192 -
// offset) bytes of data into an 8192-byte file (the count, -5 on error, -4
// when the file has another size). -1 when the file cannot be opened, -100
// for other arguments.
int configTestFuncWrite(int which, int offset, const void* data, int len);

// Keeps the board file at path when it has size bytes, else recreates it as
// a short placeholder owned by 501:501, mode 0660. 0, or 1 on failure.
int _ConfigCreateFile(const char* path, int size);

// Test seam: when set, every line the store logs is also handed to hook.
using ConfigLogHook = void (*)(const char* line);
void ConfigSetLogHook(ConfigLogHook hook);
