// The fault log /fault_log.txt (under the board root), appended to by the
// board's kernel when the software faults, and the symbol map
// /etc/_app.map.
//
// The log is text in lines ended by a line feed. A record starts with a
// header line beginning "=== Fault Time : " and runs up to the next header
// or the end of the file; lines before the first header belong to none.
// Records are numbered from 0 in file order. Inside a record:
//   "PC is at XXXXXXXX"   the faulting program counter (8 hex characters);
//   "SP-dump Start:" .. "SP-dump End:"   a stack dump, marker lines
//                          included (either may start with one CR).
//
// No state between calls: each opens, scans from the start and closes. No
// lock; each call has its own file handle. Nothing is logged.
#pragma once

#include <cstddef>

// fault_log_read operations; op 0 or more copies records.
inline constexpr int FAULT_LOG_OP_COUNT = -1;     // number of records
inline constexpr int FAULT_LOG_OP_MAX_SIZE = -2;  // buffer size for one record
inline constexpr int FAULT_LOG_OP_DELETE = -3;    // remove the file
inline constexpr int FAULT_LOG_OP_PC = -4;        // program counter of record arg

// Results (each operation lists which it gives).
inline constexpr int FAULT_LOG_NO_FILE = -1;
inline constexpr int FAULT_LOG_DELETED = -1;
inline constexpr int FAULT_LOG_BAD_ARG = -2;
inline constexpr int FAULT_LOG_NO_RECORD = -3;
inline constexpr int FAULT_LOG_NOTHING = -4;
// The text did not fit the caller's buffer: it holds the first size - 1
// bytes and a NUL (op -4 and the map lookup leave it untouched).
inline constexpr int FAULT_LOG_TOO_SMALL = -5;
// The file could not be removed.
inline constexpr int FAULT_LOG_DELETE_FAILED = -6;

// Room a header line may need beyond the size that op -2 counts: header
// lines are shorter than this.
inline constexpr int FAULT_LOG_HEADER_ROOM = 80;

// One operation on the fault log; -1 for every op when it cannot be opened.
//   -1  the number of records.
//   -2  the largest record size + 80, 0 without records: a buffer of this
//       size holds any one record. (The size of a record is the bytes of its
//       lines; the first record's counts its header line, later ones not.)
//   -3  removes the file: -1 (FAULT_LOG_DELETED), or -6 when it stays.
//   -4  copies the 8 characters after the last "PC is at " of record arg and
//       a NUL into buffer: 8 (fewer when the line is cut short); -2 arg
//       negative; -3 no such record; -4 no such line (buffer untouched);
//       -5 buffer smaller than 9 bytes.
//   0.. copies arg records from record op into buffer as they stand, line
//       feeds included, without the stack dumps when with_dump is 0, and
//       ends the text with a NUL: the bytes copied (NUL not counted); -2 arg
//       below 1; -3 no record op; -4 nothing copied; -5 the text did not fit.
//   below -4: -2.
// size is the room in buffer, the NUL included.
int fault_log_read(int op, int arg, char* buffer, std::size_t size, int with_dump);

// Results of fault_log_trim.
inline constexpr int FAULT_LOG_TRIM_BAD_N = -1;
inline constexpr int FAULT_LOG_TRIM_EMPTY = -2;
inline constexpr int FAULT_LOG_TRIM_NO_TEMP = -3;
// Writing /_fault_log.txt failed: it is removed, the log left as it was.
inline constexpr int FAULT_LOG_TRIM_WRITE_FAILED = -4;
// /_fault_log.txt was written but could not replace the log, which is left
// as it was; the next trim writes it again.
inline constexpr int FAULT_LOG_TRIM_RENAME_FAILED = -5;

// Keeps the newest n records, byte for byte: 0 when trimmed; the record
// count when n is not below it (nothing changes); -1 n <= 0; -2 no file or
// no record; -3 /_fault_log.txt cannot be created; -4, -5 as above.
// Start-up trims to 20.
int fault_log_trim(int n);

// Looks the program counter (pc_text, 8 hex characters) up in
// /etc/_app.map: the line of that address or else of the greatest address
// below it, without its line feed and NUL-terminated in line: its length.
// -1 no map; -2 the map's last line is not the "_end" marker (type A);
// -3 the address is above the marker's; -4 below the first line's (or
// pc_text is not hexadecimal); -5 the line does not fit size bytes.
int app_map_lookup(const char* pc_text, char* line, std::size_t size);

// Test seam: the rename that puts the trimmed log in place; nullptr
// restores rename(2).
using FaultLogRenameFn = int (*)(const char* from, const char* to);
void fault_log_set_rename(FaultLogRenameFn fn);
