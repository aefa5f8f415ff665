// The merged image installer: what the downloads call of it.
#pragma once

#include <atomic>
#include <cstdint>

#include "mgmt/merge_image.h"

// Installs the merged image at imagePath (working files in dir); deletes
// it once opened when deleteImage: 1 installed, -2 refused by its
// revision, anything else a failure.
int DeMergeFile(const char* dir, const char* imagePath, int deleteImage);
// Set once the installer refused an image by its revision.
extern std::atomic<std::uint8_t> g_bRevisionMismatch;
