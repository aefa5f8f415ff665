// Test seam of the installer's placeholders (mgmt/pending_dl.cpp): while
// set, DeMergeFile and ExtractPromptPack call these instead.
#pragma once

using PendingDeMergeFn = int (*)(const char* dir, const char* imagePath, int deleteImage);
using PendingExtractFn = int (*)(const char* set, const char* packPath);
using PendingFreeFn = unsigned (*)(const char* dirPath);
void PendingDlSetInstaller(PendingDeMergeFn demerge, PendingExtractFn extract, PendingFreeFn free_bytes);
