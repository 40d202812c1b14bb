// Sources: files opened for reading, their bytes read or mapped whole, their reads guarded.
#pragma once
#include <cstdint>

#include "platform/file_stamp.h"
#include "platform/types.h"

// The memory a thread reuses for the sources it reads.
struct SourceBuffer;

// Bytes of a file to be mapped that are read before it is: enough to tell whether it is a song.
constexpr uint32_t MappedHeadSize = 256;

// A file open for reading: its first bytes read at once, the whole of it on request (read into
// memory up to about a megabyte, mapped read-only when larger), with the stamp it had when opened.
struct SourceFile {
  const uint8_t* bytes;  // the whole file once available, else null (also for an empty file)
  uint64_t size;  // its size when opened
  FileStamp stamp;  // the file as opened
  const uint8_t* head;  // its first headSize bytes
  uint32_t headSize;  // how many bytes head holds: the whole file when small, a piece of it otherwise
  uint8_t* buffer;  // the memory head (and a file's bytes when read) live in: owned, or lent
  SourceBuffer* lent;  // the thread's reused memory that buffer is, handed back at close; null when owned
  bool mapped;  // bytes is a mapping of the file
  int fd;  // the open file until it is mapped, else -1
  uint8_t mappedHead[MappedHeadSize];  // head of a file to be mapped: no memory is taken for it
};
// Opens a regular file for reading and reads its first bytes; FALSE with the reason in GetLastError():
// missing (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND), not a file or not readable (ERROR_ACCESS_DENIED,
// ERROR_READ_FAULT), being replaced by another of our processes (ERROR_SHARING_VIOLATION), no memory.
BOOL OpenSourceFile(const char* path, SourceFile* file);
// Makes the whole file available in bytes (reading it, or mapping a large one); FALSE without memory, for
// a file that shrank (ERROR_FILE_CHANGED), or for a file of 4 GiB or more (ERROR_FILE_TOO_LARGE).
BOOL MapSourceFile(SourceFile* file);
// Runs body(context) with reads of the mapping guarded: should the file shrink under it, the read
// ends body at once instead of the process, and the result is FALSE. The body must hold no lock
// and own nothing that context does not reach, since it may be left at any point.
BOOL ReadGuarded(const SourceFile* file, void (*body)(void* context), void* context);
// Unmaps and closes a source; it may be closed again.
void CloseSourceFile(SourceFile* file);
