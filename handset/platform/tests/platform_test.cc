// The platform stand-ins read platform.conf afresh on every call and write the screen log.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "testkit.h"

namespace {

// inet_addr gives network byte order, the order in which the records hold their addresses, so the
// two compare as plain words.
uint32_t addr(const char *text) {
  return inet_addr(text);
}

// Copies the four bytes out because a byte buffer need not be aligned for a uint32_t.
uint32_t word(const unsigned char *rec, size_t off) {
  uint32_t v;
  memcpy(&v, rec + off, 4);
  return v;
}

class PlatformTest : public handset::HandsetTest {};

// Checks the records by byte offset instead of by field name, so a struct member that moves makes
// the test fail.
TEST_F(PlatformTest, every_key_lands_at_its_offset) {
  WritePlatformConf(
      "# a handset on a WLAN\n"
      "\n"
      "network.flags = 0x10001\n"
      "network.second_pair = 10.0.0.3, 10.0.0.4\n"
      "network.single_addr = 10.0.0.5\n"
      "network.first_pair = 10.0.0.1 10.0.0.2\n"
      "network.first_name = tftp.example\n"
      "network.second_name=  10.9.9.9  \n"
      "status.load_server = 192.168.1.7\n"
      "syslog.trace_level = 5\n"
      "wlan.mac = 0011223344aa\n");
  unsigned char rec[NETWORK_SETTINGS_SIZE];
  // Filled with 0xaa so that a byte the call leaves unwritten cannot pass for zero in the checks
  // below.
  memset(rec, 0xaa, sizeof rec);
  ASSERT_EQ(getNetworkSettings(rec), 0);
  EXPECT_EQ(word(rec, 4), 0x10001u);
  EXPECT_EQ(word(rec, 52), addr("10.0.0.3"));
  EXPECT_EQ(word(rec, 56), addr("10.0.0.4"));
  EXPECT_EQ(word(rec, 60), addr("10.0.0.5"));
  EXPECT_EQ(word(rec, 64), addr("10.0.0.1"));
  EXPECT_EQ(word(rec, 68), addr("10.0.0.2"));
  // first_name starts at 236; its 12 characters and terminator end at 248, so bytes 250 and 299
  // below lie in the unused rest of the field.
  EXPECT_STREQ(reinterpret_cast<char *>(rec + 236), "tftp.example");
  EXPECT_STREQ(reinterpret_cast<char *>(rec + 300), "10.9.9.9");
  // Every byte not set by a key is zero.
  for (size_t i : {0u, 8u, 51u, 72u, 235u, 250u, 299u, 310u, 363u}) EXPECT_EQ(rec[i], 0) << i;

  unsigned char st[STATUS_INFO_SIZE];
  memset(st, 0xaa, sizeof st);
  // Non-zero means success here, the reverse of getNetworkSettings.
  EXPECT_NE(getStatusInfo(st), 0);
  EXPECT_EQ(word(st, 76), addr("192.168.1.7"));
  EXPECT_EQ(st[0], 0);
  EXPECT_EQ(st[259], 0);

  unsigned char sl[SYSLOG_SETTINGS_SIZE];
  memset(sl, 0xaa, sizeof sl);
  getSyslogSettings(sl);
  uint16_t level;
  memcpy(&level, sl + 4, 2);
  EXPECT_EQ(level, 5);
  EXPECT_EQ(sl[6], 0);

  char mac[WLAN_MAC_TEXT_SIZE];
  EXPECT_GE(getWLANMacAddress(mac), 0);
  EXPECT_STREQ(mac, "0011223344aa");
}

TEST_F(PlatformTest, missing_file_and_unreadable_settings) {
  unsigned char rec[NETWORK_SETTINGS_SIZE];
  EXPECT_NE(getNetworkSettings(rec), 0) << "a missing file reads as not readable";
  StatusInfo st;
  // Unlike the network settings, the status record counts as readable without a file, with a load
  // server of 0.
  EXPECT_NE(getStatusInfo(&st), 0);
  EXPECT_EQ(st.loadServer, 0u);
  SyslogSettings sl;
  getSyslogSettings(&sl);
  EXPECT_EQ(sl.traceLevel, 7) << "7 when absent";
  char mac[WLAN_MAC_TEXT_SIZE];
  EXPECT_GE(getWLANMacAddress(mac), 0);
  EXPECT_STREQ(mac, "000000000000");

  WritePlatformConf("network.readable = no\nstatus.readable = no\nwlan.readable = no\n");
  EXPECT_NE(getNetworkSettings(rec), 0);
  EXPECT_EQ(getStatusInfo(&st), 0);
  EXPECT_LT(getWLANMacAddress(mac), 0);
  WritePlatformConf("network.readable = yes\n");
  EXPECT_EQ(getNetworkSettings(rec), 0) << "read afresh on every call";
}

TEST_F(PlatformTest, malformed_lines_are_reported_once_and_ignored) {
  // One character more than a name field takes; substr(1) below gives the 63 that just fit.
  const std::string longName(64, 'n');
  WritePlatformConf(
      "network.flags 7\n"                   // no '='
      "network.single_addr = 10.0.0.300\n"  // not an address
      "network.first_name = " +
      longName +
      "\n"  // over 63 characters
      "network.second_name = " +
      longName.substr(1) +
      "\n"
      "no.such.key = 1\n"
      "syslog.trace_level = 70000\n"  // out of range
      "network.first_pair = 10.0.0.1\n"
      "tftp.timeout = 200\n"  // a misspelt transfer setting
      "tftp.timeout_ms = 200\n");
  // Capturing starts before the first load, since a complaint goes out only once in the process.
  handset::FdCapture err(2);
  NetworkSettings ns;
  ASSERT_EQ(getNetworkSettings(&ns), 0);
  // The second call meets the same bad lines again, and getSyslogSettings below parses the whole
  // file a third time, so a repeated report would show up in the captured text.
  ASSERT_EQ(getNetworkSettings(&ns), 0);
  SyslogSettings sl;
  getSyslogSettings(&sl);
  const std::string text = err.text();
  EXPECT_EQ(ns.flags, 0u);
  EXPECT_EQ(ns.singleAddr, 0u);
  EXPECT_EQ(ns.firstName[0], '\0');
  EXPECT_EQ(std::string(ns.secondName), longName.substr(1)) << "63 characters fit";
  EXPECT_EQ(ns.firstPair[0], addr("10.0.0.1"));
  EXPECT_EQ(ns.firstPair[1], 0u);
  // 70000 is above the limit of 65535, so the preset 7 stays.
  EXPECT_EQ(sl.traceLevel, 7);
  for (const char *why :
       {":1: no '='", ":2: not a dotted-decimal address", ":3: text too long", ":5: unknown key",
        ":6: not a number in range", ":8: unknown key: tftp.timeout = 200"}) {
    const size_t first = text.find(why);
    EXPECT_NE(first, std::string::npos) << why << "\n" << text;
    EXPECT_EQ(text.find(why, first + 1), std::string::npos) << "reported once: " << why;
  }
}

TEST_F(PlatformTest, phrases_fill_at_most_the_callers_buffer) {
  // The 16 bytes beyond GUI_PHRASE_SIZE are filled with x, so that a short overrun leaves a trace
  // inside the array.
  char text[GUI_PHRASE_SIZE + 16];
  memset(text, 'x', sizeof text);
  // The 23 characters include the %s, which the look-up hands back unfilled.
  EXPECT_EQ(GUI_lookupPhraseByIndex(713, text), 23);
  EXPECT_STREQ(text, "TFTP Not Authorized: %s");
  GUI_lookupPhraseByIndex(419, text);
  EXPECT_STREQ(text, "TFTP Timeout");
  EXPECT_EQ(GUI_lookupPhraseByIndex(12345, text), -1);
  EXPECT_STREQ(text, "");

  const std::string huge(1000, 'p');
  WritePlatformConf("phrase.713 = \"  Kein Zugriff: %s \"\nphrase.7 = " + huge + "\n");
  GUI_lookupPhraseByIndex(713, text);
  EXPECT_STREQ(text, "  Kein Zugriff: %s ") << "quotes keep the blanks";
  memset(text, 'x', sizeof text);
  EXPECT_EQ(GUI_lookupPhraseByIndex(7, text), GUI_PHRASE_SIZE - 1);
  EXPECT_EQ(std::string(text), huge.substr(0, GUI_PHRASE_SIZE - 1));
  EXPECT_EQ(text[GUI_PHRASE_SIZE], 'x') << "nothing written past the buffer";
}

TEST_F(PlatformTest, screen_calls_append_one_line_each) {
  GUI_AddStatusMessage(0, "TFTP Not Authorized: 127.0.0.2");
  GUI_AddStatusMessage(419, nullptr);
  SendStatusPromptIdToGui2(5, 0x90001, 0, 3, 0, 713, "127.0.0.2");
  // The \x01 has no short escape and is logged as a backslash and three octal digits, 001.
  GUI_AddStatusMessage(0, "quote \" back\\slash\nnew\ttab\x01");
  const std::vector<std::string> expected = {
      "GUI_AddStatusMessage 0 \"TFTP Not Authorized: 127.0.0.2\"",
      "GUI_AddStatusMessage 419 null",
      "SendStatusPromptIdToGui2 5 0x90001 0 3 0 713 \"127.0.0.2\"",
      "GUI_AddStatusMessage 0 \"quote \\\" back\\\\slash\\nnew\\ttab\\001\"",
  };
  EXPECT_EQ(ScreenLog(), expected);
}

}  // namespace
