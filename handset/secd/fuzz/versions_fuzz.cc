// A version record as secd finds it in its state folder: any bytes, for a name from the
// input. Input: [name length][name...][record text...].
// Invariants: nothing is undefined; a record believed is exactly the text secd writes
// for that name at that version; the text written for any version reads back as it.
#include <stdint.h>

#include <string>

#include "secd_versions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t nameLen = data[0] < size - 1 ? data[0] : size - 1;
  const std::string name(reinterpret_cast<const char *>(data + 1), nameLen);
  const std::string text(reinterpret_cast<const char *>(data + 1 + nameLen), size - 1 - nameLen);
  if (uint32_t v = 0; secd::parseVersionRecord(name, text, &v) &&
                      (v == 0 || secd::versionRecordText(name, v) != text))
    __builtin_trap();
  uint32_t version = 1;
  for (size_t i = 0; i < 4 && i < text.size(); ++i)
    version = version * 251 + static_cast<uint8_t>(text[i]);
  if (version == 0) version = 1;
  if (uint32_t back = 0;
      !secd::parseVersionRecord(name, secd::versionRecordText(name, version), &back) ||
      back != version)
    __builtin_trap();
  return 0;
}
