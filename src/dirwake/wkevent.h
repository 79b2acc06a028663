// Event records as the device returns them from read(): a block of records back to back, each
// beginning with T_WKE_HEADER, in native byte order. A record's nbSize gives its full length and
// the next record starts exactly that many bytes later, so records are not aligned in a block:
// the layouts below document offsets and are never used to read a block through a pointer.
//
// A string field has no length: it marks where the text begins, so a layout's declared size
// (rounded up to the 8-byte alignment of the status block) can exceed the string's offset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dirwake {

// File status as the device reports it.
struct T_STAT_FILE {
    int64_t cbSize;
    uint32_t csModify;
    uint32_t nsModify;
    uint32_t mMode;
    uint32_t idUser;
    uint32_t idGroup;
    uint32_t iPadding;
};
static_assert(sizeof(T_STAT_FILE) == 32, "T_STAT_FILE is 32 bytes");
static_assert(alignof(T_STAT_FILE) == 8, "T_STAT_FILE holds a 64-bit field");
static_assert(offsetof(T_STAT_FILE, cbSize) == 0, "cbSize at 0");
static_assert(offsetof(T_STAT_FILE, csModify) == 8, "csModify at 8");
static_assert(offsetof(T_STAT_FILE, nsModify) == 12, "nsModify at 12");
static_assert(offsetof(T_STAT_FILE, mMode) == 16, "mMode at 16");
static_assert(offsetof(T_STAT_FILE, idUser) == 20, "idUser at 20");
static_assert(offsetof(T_STAT_FILE, idGroup) == 24, "idGroup at 24");
static_assert(offsetof(T_STAT_FILE, iPadding) == 28, "iPadding at 28");

struct T_WKE_HEADER {
    uint16_t nbSize;   // length of the whole record
    uint8_t nbOffset;  // where a single-path record's path begins, from the record's first byte
    uint8_t mFlags;
    uint32_t idProc;
    uint32_t idCode;
    uint16_t nbPath;  // length of a single-path record's path
    uint16_t nbTake;  // length of a two-path record's first path slot
    T_STAT_FILE tfsOrg;
    // Two views of whatever follows the header; they take no room.
    uint32_t ryulArg[0];
    int64_t ryullArg[0];
};
static_assert(sizeof(T_WKE_HEADER) == 48, "T_WKE_HEADER is 48 bytes");
static_assert(offsetof(T_WKE_HEADER, nbSize) == 0, "nbSize at 0");
static_assert(offsetof(T_WKE_HEADER, nbOffset) == 2, "nbOffset at 2");
static_assert(offsetof(T_WKE_HEADER, mFlags) == 3, "mFlags at 3");
static_assert(offsetof(T_WKE_HEADER, idProc) == 4, "idProc at 4");
static_assert(offsetof(T_WKE_HEADER, idCode) == 8, "idCode at 8");
static_assert(offsetof(T_WKE_HEADER, nbPath) == 12, "nbPath at 12");
static_assert(offsetof(T_WKE_HEADER, nbTake) == 14, "nbTake at 14");
static_assert(offsetof(T_WKE_HEADER, tfsOrg) == 16, "tfsOrg at 16");
static_assert(offsetof(T_WKE_HEADER, ryulArg) == 48, "ryulArg at 48");
static_assert(offsetof(T_WKE_HEADER, ryullArg) == 48, "ryullArg at 48");

struct T_WKE_FILE {
    T_WKE_HEADER tfeHeader;
    char szpFile[0];
};
static_assert(sizeof(T_WKE_FILE) == 48, "T_WKE_FILE is 48 bytes");
static_assert(offsetof(T_WKE_FILE, szpFile) == 48, "szpFile at 48");

struct T_WKE_1ARG {
    T_WKE_HEADER tfeHeader;
    uint32_t ulArg;
    char szpFile[0];
};
static_assert(sizeof(T_WKE_1ARG) == 56, "T_WKE_1ARG is 56 bytes");
static_assert(offsetof(T_WKE_1ARG, ulArg) == 48, "ulArg at 48");
static_assert(offsetof(T_WKE_1ARG, szpFile) == 52, "szpFile at 52");

struct T_WKE_2ARGS {
    T_WKE_HEADER tfeHeader;
    uint32_t ulArg1;
    uint32_t ulArg2;
    char szpFile[0];
};
static_assert(sizeof(T_WKE_2ARGS) == 56, "T_WKE_2ARGS is 56 bytes");
static_assert(offsetof(T_WKE_2ARGS, ulArg1) == 48, "ulArg1 at 48");
static_assert(offsetof(T_WKE_2ARGS, ulArg2) == 52, "ulArg2 at 52");
static_assert(offsetof(T_WKE_2ARGS, szpFile) == 56, "szpFile at 56");

struct T_WKE_3ARGS {
    T_WKE_HEADER tfeHeader;
    uint32_t ulArg1;
    uint32_t ulArg2;
    uint32_t ulArg3;
    char szpFile[0];
};
static_assert(sizeof(T_WKE_3ARGS) == 64, "T_WKE_3ARGS is 64 bytes");
static_assert(offsetof(T_WKE_3ARGS, ulArg1) == 48, "ulArg1 at 48");
static_assert(offsetof(T_WKE_3ARGS, ulArg2) == 52, "ulArg2 at 52");
static_assert(offsetof(T_WKE_3ARGS, ulArg3) == 56, "ulArg3 at 56");
static_assert(offsetof(T_WKE_3ARGS, szpFile) == 60, "szpFile at 60");

struct T_WKE_4ARGS {
    T_WKE_HEADER tfeHeader;
    uint32_t ulArg1;
    uint32_t ulArg2;
    uint32_t ulArg3;
    uint32_t ulArg4;
    char szpFile[0];
};
static_assert(sizeof(T_WKE_4ARGS) == 64, "T_WKE_4ARGS is 64 bytes");
static_assert(offsetof(T_WKE_4ARGS, ulArg1) == 48, "ulArg1 at 48");
static_assert(offsetof(T_WKE_4ARGS, ulArg2) == 52, "ulArg2 at 52");
static_assert(offsetof(T_WKE_4ARGS, ulArg3) == 56, "ulArg3 at 56");
static_assert(offsetof(T_WKE_4ARGS, ulArg4) == 60, "ulArg4 at 60");
static_assert(offsetof(T_WKE_4ARGS, szpFile) == 64, "szpFile at 64");

struct T_WKE_5ARGS {
    T_WKE_HEADER tfeHeader;
    uint32_t ulArg1;
    uint32_t ulArg2;
    uint32_t ulArg3;
    uint32_t ulArg4;
    uint32_t ulArg5;
    char szpFile[0];
};
static_assert(sizeof(T_WKE_5ARGS) == 72, "T_WKE_5ARGS is 72 bytes");
static_assert(offsetof(T_WKE_5ARGS, ulArg1) == 48, "ulArg1 at 48");
static_assert(offsetof(T_WKE_5ARGS, ulArg2) == 52, "ulArg2 at 52");
static_assert(offsetof(T_WKE_5ARGS, ulArg3) == 56, "ulArg3 at 56");
static_assert(offsetof(T_WKE_5ARGS, ulArg4) == 60, "ulArg4 at 60");
static_assert(offsetof(T_WKE_5ARGS, ulArg5) == 64, "ulArg5 at 64");
static_assert(offsetof(T_WKE_5ARGS, szpFile) == 68, "szpFile at 68");

struct T_WKE_OPEN {
    T_WKE_HEADER tfeHeader;
    uint32_t mFlag;
    uint32_t mMode;
    char szpFile[0];
};
static_assert(sizeof(T_WKE_OPEN) == 56, "T_WKE_OPEN is 56 bytes");
static_assert(offsetof(T_WKE_OPEN, mFlag) == 48, "mFlag at 48");
static_assert(offsetof(T_WKE_OPEN, mMode) == 52, "mMode at 52");
static_assert(offsetof(T_WKE_OPEN, szpFile) == 56, "szpFile at 56");

struct T_WKE_CLOSE {
    T_WKE_HEADER tfeHeader;
    uint32_t mFlag;
    char szpFile[0];
};
static_assert(sizeof(T_WKE_CLOSE) == 56, "T_WKE_CLOSE is 56 bytes");
static_assert(offsetof(T_WKE_CLOSE, mFlag) == 48, "mFlag at 48");
static_assert(offsetof(T_WKE_CLOSE, szpFile) == 52, "szpFile at 52");

struct T_WKE_MODE {
    T_WKE_HEADER tfeHeader;
    uint32_t mMode;
    char szpFile[0];
};
static_assert(sizeof(T_WKE_MODE) == 56, "T_WKE_MODE is 56 bytes");
static_assert(offsetof(T_WKE_MODE, mMode) == 48, "mMode at 48");
static_assert(offsetof(T_WKE_MODE, szpFile) == 52, "szpFile at 52");

struct T_WKE_OWNER {
    T_WKE_HEADER tfeHeader;
    uint32_t idUser;
    uint32_t idGroup;
    char szpFile[0];
};
static_assert(sizeof(T_WKE_OWNER) == 56, "T_WKE_OWNER is 56 bytes");
static_assert(offsetof(T_WKE_OWNER, idUser) == 48, "idUser at 48");
static_assert(offsetof(T_WKE_OWNER, idGroup) == 52, "idGroup at 52");
static_assert(offsetof(T_WKE_OWNER, szpFile) == 56, "szpFile at 56");

struct T_WKE_TIME {
    T_WKE_HEADER tfeHeader;
    uint32_t cnModify;
    uint32_t csModify;
    char szpFile[0];
};
static_assert(sizeof(T_WKE_TIME) == 56, "T_WKE_TIME is 56 bytes");
static_assert(offsetof(T_WKE_TIME, cnModify) == 48, "cnModify at 48");
static_assert(offsetof(T_WKE_TIME, csModify) == 52, "csModify at 52");
static_assert(offsetof(T_WKE_TIME, szpFile) == 56, "szpFile at 56");

struct T_WKE_SIZE {
    T_WKE_HEADER tfeHeader;
    int64_t cbSize;
    char szpFile[0];
};
static_assert(sizeof(T_WKE_SIZE) == 56, "T_WKE_SIZE is 56 bytes");
static_assert(offsetof(T_WKE_SIZE, cbSize) == 48, "cbSize at 48");
static_assert(offsetof(T_WKE_SIZE, szpFile) == 56, "szpFile at 56");

struct T_WKE_DATA {
    T_WKE_HEADER tfeHeader;
    int64_t cbSize;
    int64_t cbOffset;
    char szpFile[0];
};
static_assert(sizeof(T_WKE_DATA) == 64, "T_WKE_DATA is 64 bytes");
static_assert(offsetof(T_WKE_DATA, cbSize) == 48, "cbSize at 48");
static_assert(offsetof(T_WKE_DATA, cbOffset) == 56, "cbOffset at 56");
static_assert(offsetof(T_WKE_DATA, szpFile) == 64, "szpFile at 64");

// A record that names two paths (a rename, say): szpFiles holds the first path slot (nbTake
// bytes) and right after it the second (nbTake2 bytes).
struct T_WKE_FILES {
    T_WKE_HEADER tfeHeader;
    T_STAT_FILE tfsExt;
    uint16_t nbPath2;
    uint16_t nbTake2;
    char szpFiles[0];
};
static_assert(sizeof(T_WKE_FILES) == 88, "T_WKE_FILES is 88 bytes");
static_assert(offsetof(T_WKE_FILES, tfsExt) == 48, "tfsExt at 48");
static_assert(offsetof(T_WKE_FILES, nbPath2) == 80, "nbPath2 at 80");
static_assert(offsetof(T_WKE_FILES, nbTake2) == 82, "nbTake2 at 82");
static_assert(offsetof(T_WKE_FILES, szpFiles) == 84, "szpFiles at 84");

union T_WKE_EVENT {
    T_WKE_HEADER tfeHeader;
    T_WKE_FILE tfeFile;
    T_WKE_OPEN tfeOpen;
    T_WKE_CLOSE tfeClose;
    T_WKE_MODE tfeMode;
    T_WKE_OWNER tfeOwner;
    T_WKE_TIME tfeTime;
    T_WKE_DATA tfeData;
    T_WKE_SIZE tfeSize;
    T_WKE_FILES tfeFiles;
    T_WKE_1ARG tfe1Arg;
    T_WKE_2ARGS tfe2Args;
    T_WKE_3ARGS tfe3Args;
    T_WKE_4ARGS tfe4Args;
    T_WKE_5ARGS tfe5Args;
};
static_assert(sizeof(T_WKE_EVENT) == 88, "T_WKE_EVENT is as large as its largest layout");

}  // namespace dirwake
