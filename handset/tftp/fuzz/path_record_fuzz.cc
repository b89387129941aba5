// A path record as the next fetch finds it in /run/tftp: any bytes, read at any clock.
// Input: [now: 8 bytes, little-endian, taken below 2^62][record bytes...]; a second pass
// encodes the first 32 record bytes as figures saved at the next 8. Whatever decodes then chooses
// the window and the server's time-out.
// Invariants: nothing is undefined; a record that decodes is one no older than allowed
// and not from the future beyond a second; the window stays within 1..bound.
#include <stdint.h>
#include <string.h>

#include "path_record.h"
#include "window_pacing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  int64_t now = 0;
  memcpy(&now, data, 8);
  // The reader's own boot clock: never negative, never near the end of its range.
  now &= (int64_t{1} << 62) - 1;
  data += 8;
  size -= 8;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(69);
  server.sin_addr.s_addr = htonl(0x7f000002);
  tftp::PathRecord rec;
  // As found, and as written for this server (so the checks past the checksum run).
  for (int pass = 0; pass < 2; ++pass) {
    tftp::PathFigures f{};
    const uint8_t *bytes = data;
    size_t len = size;
    if (pass == 1) {
      if (size < sizeof(tftp::PathFigures) + 8) return 0;
      tftp::PathFigures in;
      memcpy(&in, data, sizeof in);
      int64_t saved = 0;
      memcpy(&saved, data + sizeof in, 8);
      tftp::encodePathRecord(server, in, saved, &rec);
      bytes = reinterpret_cast<const uint8_t *>(&rec);
      len = sizeof rec;
    }
    if (!tftp::decodePathRecord(bytes, len, server, now, &f)) continue;
    if (len != sizeof rec) __builtin_trap();
    memcpy(&rec, bytes, sizeof rec);
    if (rec.savedAtMs > now + 1000 || rec.savedAtMs < now - tftp::kPathMaxAgeMs) __builtin_trap();
    const unsigned w = tftp::chooseWindow(65535, f, f.blocks);
    if (w < 1 || w > 65535) __builtin_trap();
    tftp::serverWaitMs(f, w, 1468, 6000, 255000);
  }
  return 0;
}
