// An independent model of a correct conversion, written apart from the converter: it parses a
// source with 64-bit times, merges the tracks and computes the exact output bytes.
#pragma once
#include <string>

#include "testutil.h"

// One event of a parsed file.
struct OracleEvent {
  uint64_t time;  // absolute time in ticks
  Bytes bytes;  // the event's bytes, status byte always present
};

// The output the converter must write for a source at a target (0 keeps the source's resolution);
// false when the source must be refused, with no output.
bool ExpectedOutput(const Bytes& source, uint32_t target, Bytes* output);
// Parses a file that must be format 0 with one track ending in one End of Track; false with a reason otherwise.
bool ParseFormat0(const Bytes& file, uint16_t* division, std::vector<OracleEvent>* events, std::string* why);
