// Merged firmware images, html packs and voice-prompt packs: their layouts,
// the unpackers of the packs, the builders of images and packs (for tools),
// the CRC of a file, a copy, free space and the installer's log.
//
// Every multi-byte field is big-endian. Paths: the unpackers and
// GetFreeBytes take board paths (resolved under the board root); the
// builders, MergeFileCopy and the fd functions take host paths, as the
// file operations of merge_file.h do.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "mgmt/merge_file.h"

// ---------------------------------------------------------------- layouts

inline constexpr char MERGE_IMAGE_MAGIC[] = "KolvoROM";
inline constexpr char MERGE_MEMBER_MAGIC[] = "ALYH";
inline constexpr int MERGE_IMAGE_HEADER_SIZE = 32;
inline constexpr int MERGE_MEMBER_HEADER_SIZE = 36;
inline constexpr int MERGE_NAME_SIZE = 20;
// A name that shares the field with an unpacked size or device numbers
// (bytes 16 to 19) holds at most this many characters.
inline constexpr int MERGE_SHORT_NAME = 15;
inline constexpr int MERGE_MAX_MEMBERS = 50;
// Copies go through one buffer of this size.
inline constexpr int MERGE_PIECE = 16 * 1024;

enum class MergedMemberType : std::uint16_t {
  BootLoader = 0,
  BootApp = 1,
  Msp = 2,
  Csp = 3,
  HtmlPack = 4,
  Application = 5,
  EtcFile = 6,
  HomeFile = 7,
  Kernel = 8,
  Script = 9,
  Tar = 10,
  Extra = 11,
};
inline constexpr std::uint16_t MERGE_TYPE_LAST = 11;

struct MergedImageHeader {
  char magic[8] = {};
  std::uint8_t revision = 0;
  std::uint16_t count = 0;
  // Bytes after the header, and their CRC-32 (zlib's, from 0).
  std::uint32_t size = 0;
  std::uint32_t crc = 0;
};

struct MergedMemberHeader {
  char magic[4] = {};
  std::uint16_t type = 0;
  // 1: the data is a gzip stream.
  std::uint16_t gzip = 0;
  char tag[4] = {};
  // Text up to its first zero; bytes 16-19: the unpacked size (gzip) or
  // the device numbers (type 7).
  std::uint8_t name[MERGE_NAME_SIZE] = {};
  std::uint32_t size = 0;
};

void MergedImageHeaderEncode(const MergedImageHeader& h, std::uint8_t (&out)[MERGE_IMAGE_HEADER_SIZE]);
MergedImageHeader MergedImageHeaderDecode(const std::uint8_t (&in)[MERGE_IMAGE_HEADER_SIZE]);
void MergedMemberHeaderEncode(const MergedMemberHeader& h, std::uint8_t (&out)[MERGE_MEMBER_HEADER_SIZE]);
MergedMemberHeader MergedMemberHeaderDecode(const std::uint8_t (&in)[MERGE_MEMBER_HEADER_SIZE]);
// The name text (never more than the 20 bytes of the field).
std::string MergedMemberName(const std::uint8_t (&name)[MERGE_NAME_SIZE]);
// Bytes 16-19 of a name field as a big-endian word.
std::uint32_t MergedNameWord(const std::uint8_t* name);
bool MergedMemberMagicOk(const MergedMemberHeader& h);
// A plain file name: 1 to 255 bytes, no "/", no NUL, not "." or "..".
bool MergePlainName(std::string_view name);

// ------------------------------------------------------------------ packs

inline constexpr char HTML_PACK_END[] = "zHtmlEnd.dat";
inline constexpr char PROMPT_PACK_END[] = "prompt.ver";
// The end entry's data is read as this many bytes whatever its size says.
inline constexpr int PACK_END_READ = 200;
// The builder's end entry: this many data bytes.
inline constexpr int PACK_END_WRITE = 100;
inline constexpr char HTML_DIR[] = "/home/http";
inline constexpr char PROMPT_DIR[] = "/nand1/ppt";

// Unpacks an html pack into /home/http: 1, or 0 (files written before a
// failure stay).
int ExtractHtmlPack(const char* packPath);
// Unpacks a prompt pack into /nand1/ppt/<set>/ (set: a decimal number,
// its folder made when missing): 1 / 0. The pack is deleted in every case.
int ExtractPromptPack(const char* set, const char* packPath);

// --------------------------------------------------------------- builders

// The input of MakeMergeFile.
struct MergeList {
  char memberTag[MERGE_MAX_MEMBERS][8] = {};
  char srcPath[MERGE_MAX_MEMBERS][256] = {};
  std::uint16_t type[MERGE_MAX_MEMBERS] = {};
  std::uint16_t gzipFlag[MERGE_MAX_MEMBERS] = {};
  std::uint8_t nameSeed[MERGE_MAX_MEMBERS][MERGE_NAME_SIZE] = {};
  char outPath[256] = {};
  std::uint8_t revision = 0;
};

// Builds the image list->outPath of the first count members, through the
// temporary file workDir/MergeTemp.dat: 1, or 0 (then no output is left).
int MakeMergeFile(const MergeList* list, int count, const char* workDir);
// Appends one member (header and the source's bytes) to outFd: the
// member's size, or -1. memberTag: 4 characters or nullptr; nameSeed: 20
// bytes or nullptr. Types 6 and 7 take the source's last path component as
// their name; a name over 15 characters is refused when bytes 16-19 carry
// data (gzip, or device numbers).
int AddMergeMember(int outFd, const char* srcPath, std::uint16_t type, std::uint16_t gzipFlag,
                   const char* memberTag, const std::uint8_t* nameSeed);
// Builds a pack of the files of sourceDir (kind 0 html, 1 prompt): 1 / 0.
int MakeHtmlMergeFile(const char* sourceDir, const char* targetPath, int kind);

// -------------------------------------------------------------- utilities

// CRC-32 of the file from offset to its end; *count: the bytes covered, or
// -1 when reading failed. The file position is left at 0.
std::uint32_t MergeFileCrc(int fd, off_t offset, std::int64_t* count);
// Copies src to dst (made anew), flushing every 200 pieces: 1 / 0; with
// removeSource 1 the source goes after a complete copy.
int MergeFileCopy(const char* src, const char* dst, int removeSource);
// Free bytes of the file system that holds the folder (a board path), as
// the board reports them, at most 0xFFFFFFFF; 0 when it is no folder or
// cannot be asked.
std::uint32_t GetFreeBytes(const char* dirPath);
// Formats into 1024 bytes and prints the text (as text) on the console.
void MergeLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ------------------------------------------- changes of the unpackers and
// the installer, through one seam

// Every change the unpackers and the installer make (file creation, write,
// flush, rename, removal, mode, device node, shell command, flash write,
// boot variable) is one operation. From operation k on (the first is 0)
// all of them fail, as after a power loss; k -1: none fails (the default).
// The count starts again at 0.
void MergeIoCutFrom(long k);
// Operations asked for since the last MergeIoCutFrom.
long MergeIoCount();
// True when the next operation may run (counts it).
bool MergeIoStep();

// The operations themselves (host paths). Each fails with -1 (errno EIO)
// once the seam is cut.
int MergeIoCreate(const char* path);
int MergeIoWrite(int fd, int n, const void* data);
int MergeIoSync(int fd);
// fsync of a folder, so that an entry made or renamed in it stays.
int MergeIoSyncDir(const char* dir);
int MergeIoRename(const char* from, const char* to);
int MergeIoChmod(const char* path, mode_t mode);
// Removes the file when it exists: 0 also when there was none.
int MergeIoRemoveIfAny(const char* path);
int MergeIoMkdir(const char* path, mode_t mode);
