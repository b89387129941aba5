// libwlan.so stand-in: the WLAN MAC address from platform.conf.
#include <cstring>

#include "platform/platform.h"
#include "platform_conf.h"

extern "C" int getWLANMacAddress(char *text) {
  handset::PlatformConf conf;
  conf.load();
  bool readable = true;
  conf.getBool("wlan.readable", &readable);
  if (!readable) return -1;
  if (!conf.getText("wlan.mac", WLAN_MAC_TEXT_SIZE - 1, text)) strcpy(text, "000000000000");
  return 0;
}
