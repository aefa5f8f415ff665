// The merged image installer: checks a whole image first (CRC and size,
// then every member as the installer will walk them), then applies its
// members: boot loader and kernel into flash, the application into the bank
// that is not running (named in /etc/autoload), packs, files, device nodes,
// a script and a tar archive. It never reboots.
//
// Paths are board paths. One installation runs at a time (the callers see
// to it).
#pragma once

#include <atomic>
#include <cstdint>

#include "mgmt/merge_image.h"

// The application banks and the file that names the one the board starts.
inline constexpr char MERGE_BANK1[] = "/home/_main_app1.rom";
inline constexpr char MERGE_BANK2[] = "/home/http/_main_app2.rom";
inline constexpr char MERGE_AUTOLOAD[] = "/etc/autoload";
// Flash addresses the installer writes.
inline constexpr std::uint32_t MERGE_FLASH_BOOT = 0;
inline constexpr std::uint32_t MERGE_FLASH_KERNEL = 0x80000;
inline constexpr std::uint32_t MERGE_FLASH_MAC = 0x3F0000;
inline constexpr std::uint32_t MERGE_FLASH_ENV = 0x3F2000;
inline constexpr std::uint32_t MERGE_FLASH_ENV_BACKUP1 = 0x3F4000;
inline constexpr std::uint32_t MERGE_FLASH_ENV_BACKUP2 = 0x3F6000;

// Set when an image was refused by the revision rule; kept until the next
// start (the FTP client stops retrying then).
extern std::atomic<std::uint8_t> g_bRevisionMismatch;
// The running bank (1 or 2) as first read; -1 before.
extern std::atomic<int> g_iWorkingImage;

// Checks and applies the image: 1 when every member was applied, 0 on any
// failure (an image that fails the check applies nothing), -2 when the
// revision rule refused it. deleteImage: the image file goes at the end.
int DeMergeFile(const char* dir, const char* imagePath, int deleteImage);

// The whole-image check of an open image, as DeMergeFile makes it before
// any change: the CRC and size of the body, then every member. 1 / 0.
int MergeImageVerify(int fd);

// Copies one member's data from *fd (at its position) into outPath, made
// anew: a gzip member (gzipFlag 1) is unpacked to the size in bytes 16-19
// of nameField, and *fd is then a new descriptor of imagePath. *fd stands
// after the member's data. 1 / 0.
int ExtractFromMergedFile(int* fd, const char* outPath, std::uint32_t size, std::uint16_t gzipFlag,
                          const char* imagePath, const std::uint8_t* nameField);

// The bank /etc/autoload names: 1 for exactly bank 1's path, else 2.
int GetWorkingImage();
// The first answer of GetWorkingImage, kept for the run.
int GetCachedWorkingImage();

// The installation of an extra file (type 11): nothing to do on this board.
void InstallExtraRom(const char* path, std::uint32_t size);

// The revision rule: true when an image of this revision is refused on a
// board of this issue and firmware model code.
bool MergeRevisionRefused(const char* modelCode, std::uint8_t boardIssue, std::uint8_t revision);
