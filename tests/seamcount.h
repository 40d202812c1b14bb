// Runs a piece of work in a child process whose every system call through the seam is counted, and
// which can be killed just before any one of them: for tests that a kill at any step leaves old or new.
#pragma once
#include <functional>
#include <string>

// What a counted child did.
struct SeamCount {
  int calls;  // its calls through the seam
  int renameAt;  // the number of the first rename onto the file watched (by its path or its name in its folder), 0: none
};

// Runs body in a child, counting its calls through the seam and the first rename onto watched; at
// call killAt (from 1; 0: none) the child dies of SIGKILL. 0 when body returned true, with *seen
// (if given) filled; else the signal that ended the child, or -1.
int RunCounted(const std::function<bool()>& body, const std::string& watched, int killAt, SeamCount* seen);
