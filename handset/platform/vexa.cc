// libvexa.so stand-in: settings records from platform.conf, screen calls to a log file.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform_conf.h"
#include "screen_log.h"

using handset::PlatformConf;

namespace {

constexpr const char *kBuiltinPhrases[][2] = {
    {"419", "TFTP Timeout"},
    {"713", "TFTP Not Authorized: %s"},
};

}  // namespace

extern "C" {

int getNetworkSettings(void *record) {
  NetworkSettings ns;
  memset(&ns, 0, sizeof ns);
  PlatformConf conf;
  bool readable = conf.load();  // a missing file reads as not readable
  // getBool leaves readable alone when the key is absent or malformed, so an existing file counts
  // as readable unless it says no.
  if (readable) conf.getBool("network.readable", &readable);
  if (!readable) return 1;
  conf.getNumber("network.flags", 0xffffffffu, &ns.flags);
  conf.getAddressPair("network.second_pair", ns.secondPair);
  conf.getAddress("network.single_addr", &ns.singleAddr);
  conf.getAddressPair("network.first_pair", ns.firstPair);
  conf.getText("network.first_name", NS_NAME_SIZE - 1, ns.firstName);
  conf.getText("network.second_name", NS_NAME_SIZE - 1, ns.secondName);
  // Copied in one go at the end, so the caller's record stays untouched when the settings are not
  // readable.
  memcpy(record, &ns, sizeof ns);
  return 0;
}

// Returns 1 for a filled record and 0 for an unreadable one, the reverse of getNetworkSettings. A
// missing file still gives 1, with a zeroed record.
int getStatusInfo(void *record) {
  StatusInfo si;
  memset(&si, 0, sizeof si);
  PlatformConf conf;
  conf.load();
  bool readable = true;
  conf.getBool("status.readable", &readable);
  if (!readable) return 0;
  conf.getAddress("status.load_server", &si.loadServer);
  memcpy(record, &si, sizeof si);
  return 1;
}

int getSyslogSettings(void *record) {
  SyslogSettings ss;
  memset(&ss, 0, sizeof ss);
  PlatformConf conf;
  conf.load();
  uint32_t level = 7;
  // The limit of 65535 is what lets the cast to 16 bits below lose nothing; an absent or malformed
  // value leaves 7.
  conf.getNumber("syslog.trace_level", 65535, &level);
  ss.traceLevel = static_cast<uint16_t>(level);
  memcpy(record, &ss, sizeof ss);
  return 0;
}

int GUI_lookupPhraseByIndex(int id, char *text) {
  char key[32];
  snprintf(key, sizeof key, "phrase.%d", id);
  PlatformConf conf;
  conf.load();
  const char *phrase = conf.get(key);
  // key + 7 is the number after "phrase."; a built-in phrase is used only if the file gave none.
  for (const auto &b : kBuiltinPhrases)
    if (phrase == nullptr && strcmp(b[0], key + 7) == 0) phrase = b[1];
  if (phrase == nullptr) {
    text[0] = '\0';
    return -1;
  }
  // Never more than the caller's buffer, whatever the file holds.
  snprintf(text, GUI_PHRASE_SIZE, "%s", phrase);
  // Measured after the cut: snprintf would return the uncut length, 1000 for a phrase of 1000
  // characters.
  return static_cast<int>(strlen(text));
}

void GUI_AddStatusMessage(int id, const char *text) {
  handset::ScreenLine line("GUI_AddStatusMessage");
  line.number(id);
  line.text(text);
  line.append();
}

void SendStatusPromptIdToGui2(int a, int b, int c, int d, int e, int id, const char *text) {
  handset::ScreenLine line("SendStatusPromptIdToGui2");
  line.number(a);
  line.hex(b);
  line.number(c);
  line.number(d);
  line.number(e);
  line.number(id);
  line.text(text);
  line.append();
}

}  // extern "C"
