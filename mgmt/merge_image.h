// Merged firmware images and packs: what the downloads call of them.
#pragma once

#include <cstdint>

// Unpacks a prompt pack into prompt set `set`; deletes the pack: 1 / 0.
int ExtractPromptPack(const char* set, const char* packPath);
// Free bytes of the file system that holds dirPath (0 when unknown).
// Paths are board paths.
std::uint32_t GetFreeBytes(const char* dirPath);
