// Fuzz target: any bytes as a source file, through the whole conversion, checked against the model.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/convert.h"
#include "engine/merge.h"
#include "engine/report.h"
#include "oracle.h"

namespace {

// A scratch folder of this process, removed when the fuzzer exits.
const std::string& Folder() {
  static const TempDir folder;
  return folder.path;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "convert_fuzzer: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t targets[] = {0, 48, 72, 96, 120, 144, 168, 192, 216, 240, 360, 384, 480};
  const uint32_t target = size > 0 ? targets[data[0] % 13] : 0;
  const std::string in = Folder() + "/in.mid", out = Folder() + "/out.mid";
  WriteBytes(in, Bytes(data, data + size));
  // Half the inputs go through the sliced merge, which must give the same bytes.
  SetSliceThreshold(size > 0 && (data[size - 1] & 1) != 0 ? 1 : 1u << 20, true);
  // Half are measured with their keys in groups on the pool, half of those in short windows of
  // time, which must give the same figures.
  SetPooledMeasureBytes(size > 0 && (data[size - 1] & 2) != 0 ? 0 : UINT64_MAX, size > 0 && (data[size - 1] & 4) != 0 ? 3 : 0);
  // Every conversion is measured for its report too: the measure must refuse what the merge refuses.
  SongFigures figures{};
  const ConversionOutcome outcome =
      ConvertFileHeld(out.c_str(), in.c_str(), target, target == 0 ? uint32_t{KeepSourceResolution} : 0u, nullptr, nullptr, &figures);
  Check(MessageOf(outcome.reason) != nullptr && outcome.path != nullptr, "no status line");
  const int converted = outcome.result == ConversionResult::Converted ? 1 : 0;
  bool written = false;
  Bytes output = ReadBytes(out, &written);
  Bytes expected;
  const bool convertible = ExpectedOutput(Bytes(data, data + size), target, &expected);
  Check(written == (converted != 0), "output and outcome disagree");
  Check(convertible == (converted != 0), "converted what must be refused, or refused what converts");
  if (written) {
    uint16_t division = 0;
    std::vector<OracleEvent> events;
    std::string why;
    Check(ParseFormat0(output, &division, &events, &why), why.c_str());
    Check(output == expected, "output differs from the model");
    size_t notes = 0;
    for (const OracleEvent& e : events) notes += e.bytes.size() == 3 && (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] > 0 ? 1 : 0;
    Check(figures.taken && figures.events + 1 == events.size() && figures.notes == notes, "the report's counts differ from the output");
    unlink(out.c_str());
  }
  return 0;
}
