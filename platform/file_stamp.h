// The records that tell files apart, shared by the modules of the file layer and their callers.
#pragma once
#include <cstdint>

// Identity of a file or folder, links followed.
struct FileIdentity {
  uint64_t device;  // the file system it lives on
  uint64_t inode;  // the file within that file system
};

// What a file was when it was looked at: which file, how big, when last changed.
struct FileStamp {
  uint64_t device;  // the file system it lives on
  uint64_t inode;  // the file within that file system
  uint64_t size;  // its size in bytes
  int64_t modified;  // its modification time in nanoseconds
  int64_t changed;  // its change time in nanoseconds: any change to its content or its inode (links, permissions)
};
