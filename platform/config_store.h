// The configuration store: text values under upper-case key names, kept in
// memory as one image and persisted in two 8192-byte files written in turn.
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

int ConfigParamInit();
int ConfigGetParam(const char* name, void* dst, unsigned dstlen);
int ConfigSetParam(const char* name, const char* value);
int ConfigCommit();
int ConfigGetParamName(int n, void* dst, unsigned dstlen);
int ConfigClearAll();
int ConfigDeleteParam(const char* name);
int ConfigAddParam(const char* name, const char* value);
void ConfigLoad();
int ConfigGetUsage(int* capacity, int* used);
std::uint16_t ConfigCrc16Update(unsigned crc, const char* data, int len);
int configTestFuncWrite(int which, int offset, const void* data, int len);
int _ConfigCreateFile(const char* path, int size);
