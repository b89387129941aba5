/*
 * Checks what the logger writes for a given context, where it goes and when it writes nothing. The
 * logger keeps its program name, flags and context between calls, so the fixture puts the flags,
 * the name and the context back to known values before each test. A test then sets a context,
 * prints, and compares the text, taken either from a capture of standard output or from the lines
 * a syslog receiver recorded. The order matters: a flag has to be set before the context it is
 * meant to affect, and syslog is switched off again before the next capture that expects text.
 */
#include "secd_common/sec_log.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "testkit.h"

namespace {

constexpr const char *kTag = "secd_common/sec_net_util";

class LogTest : public handset::HandsetTest {
 protected:
  void SetUp() override {
    HandsetTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    // The syslog identity differs from the program name set next, so a test can tell which of the
    // two a line carries.
    openlog("tftpd", LOG_CONS, 0);
    log_setProgName("tftpcl");
    log_setShowSource(0);
    log_setSyslog(0);
    log_setVerbose(0);
    log_setInfo(0);
    log_setDebug(0);
    // Level 0 prints nothing, so a test that forgets to set its own context gets silence and not
    // the context of an earlier test.
    log_setContext(0, "", 0, "");
  }

  static std::string printed(int level, const char *fmt, int arg) {
    handset::FdCapture cap;
    log_setContext(level, kTag, 66, "isBlocking");
    log_print(fmt, arg);
    return cap.text();
  }

  // Sends one line to syslog and returns what the receiver recorded.
  std::optional<handset::SyslogLine> logged(int level, const std::string &marker) {
    // Syslog is on for this one line only; a later printed() would otherwise capture nothing. The
    // marker should be unique to the call, because the wait recognises the line by its text alone.
    log_setSyslog(1);
    log_setContext(level, kTag, 66, "isBlocking");
    log_print("%s", marker.c_str());
    log_setSyslog(0);
    return WaitForSyslog(
        [&](const handset::SyslogLine &l) { return l.text.find(marker) != std::string::npos; });
  }
};

TEST_F(LogTest, line_forms_by_show_source_syslog_and_level) {
  struct Case {
    int showSource, toSyslog, level;
    std::string line;
    // Rows for standard output hold -1, which is never compared: the loop moves on before it looks
    // at the priority.
    int priority;
  };
  const std::string src = std::string(kTag) + "[66]:isBlocking: ";
  // Without the source only EROR and WARN name their level. With it every level is named, and an
  // unknown one such as 8 shows as <TYPE ?!>. Syslog rows lack the program name and map unknown
  // levels to LOG_NOTICE.
  const Case cases[] = {
      {0, 0, LOG_LVL_EROR, "tftpcl:EROR:isBlocking: invalid sock -1\n", -1},
      {0, 0, LOG_LVL_WARN, "tftpcl:WARN:isBlocking: invalid sock -1\n", -1},
      {0, 0, LOG_LVL_GENR, "tftpcl:isBlocking: invalid sock -1\n", -1},
      {0, 0, LOG_LVL_SYSL, "tftpcl:isBlocking: invalid sock -1\n", -1},
      {0, 0, 8, "tftpcl:isBlocking: invalid sock -1\n", -1},
      {0, 0, -3, "tftpcl:isBlocking: invalid sock -1\n", -1},
      {1, 0, LOG_LVL_EROR, "tftpcl:EROR:" + src + "invalid sock -1\n", -1},
      {1, 0, LOG_LVL_GENR, "tftpcl:GENR:" + src + "invalid sock -1\n", -1},
      {1, 0, 8, "tftpcl:<TYPE ?!>:" + src + "invalid sock -1\n", -1},
      {0, 1, LOG_LVL_EROR, "EROR:isBlocking: invalid sock -1\n", LOG_ERR},
      {0, 1, LOG_LVL_WARN, "WARN:isBlocking: invalid sock -1\n", LOG_WARNING},
      {0, 1, LOG_LVL_GENR, "isBlocking: invalid sock -1\n", LOG_NOTICE},
      {0, 1, LOG_LVL_SYSL, "isBlocking: invalid sock -1\n", LOG_NOTICE},
      {0, 1, 8, "isBlocking: invalid sock -1\n", LOG_NOTICE},
      {0, 1, -3, "isBlocking: invalid sock -1\n", LOG_NOTICE},
      {1, 1, LOG_LVL_EROR, "EROR:" + src + "invalid sock -1\n", LOG_ERR},
      {1, 1, LOG_LVL_SYSL, "SYSL:" + src + "invalid sock -1\n", LOG_NOTICE},
      {1, 1, -3, "<TYPE ?!>:" + src + "invalid sock -1\n", LOG_NOTICE},
  };
  // Counts the lines sent to syslog so far. It starts at zero, so the receiver must hold no lines
  // when the test begins.
  int serial = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    log_setShowSource(c.showSource);
    if (!c.toSyslog) {
      EXPECT_EQ(printed(c.level, "invalid sock %d", -1), c.line);
      continue;
    }
    ++serial;
    log_setSyslog(1);
    handset::FdCapture cap;
    log_setContext(c.level, kTag, 66, "isBlocking");
    log_print("invalid sock %d", -1);
    log_setSyslog(0);
    EXPECT_EQ(cap.text(), "") << "syslog lines never go to standard output";
    // Delivery is not immediate. Until the count matches, back() would be the line of an earlier
    // row, or there would be no line at all, hence the ASSERT.
    ASSERT_TRUE(handset::WaitUntil([&] { return Syslog().size() == static_cast<size_t>(serial); },
                                   handset::kDefaultWait));
    const handset::SyslogLine l = Syslog().back();
    EXPECT_EQ(l.text, c.line);
    EXPECT_EQ(l.priority, c.priority);
    EXPECT_EQ(l.ident, "tftpd");
  }
}

// Whether a line is dropped is settled in log_setContext, not in log_print: raising the flag
// between the two does not bring the line back, and a new context is needed.
TEST_F(LogTest, dropped_levels_follow_the_flags_at_context_time) {
  struct Case {
    int level;
    void (*setFlag)(int);
    int priority;
    const char *tag;
  };
  const Case cases[] = {
      {LOG_LVL_VERB, log_setVerbose, LOG_DEBUG, "VERB"},
      {LOG_LVL_INFO, log_setInfo, LOG_INFO, "INFO"},
      {LOG_LVL_DBUG, log_setDebug, LOG_DEBUG, "DBUG"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    c.setFlag(0);
    handset::FdCapture cap;
    log_setContext(c.level, kTag, 66, "isBlocking");
    c.setFlag(1);  // too late: the context was dropped already
    log_print("dropped %d", 1);
    log_print("dropped %d", 2);  // the context stays dropped
    EXPECT_EQ(cap.text(), "");
    // The flag is still on from above, so the new context that printed() sets is accepted this
    // time.
    log_setShowSource(1);
    EXPECT_EQ(printed(c.level, "kept %d", 3),
              std::string("tftpcl:") + c.tag + ":" + kTag + "[66]:isBlocking: kept 3\n");
    log_setShowSource(0);
    auto l = logged(c.level, std::string("marker-") + c.tag);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->priority, c.priority);
    // Also leaves debug off for the steps after the loop, where the DBUG context has to be
    // dropped.
    c.setFlag(0);
  }
  // A dropped context keeps the earlier file, line and function.
  log_setShowSource(1);
  log_setContext(LOG_LVL_EROR, "first", 1, "fn1");
  log_setContext(LOG_LVL_DBUG, "second", 2, "fn2");
  handset::FdCapture cap;
  log_print("nothing");
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(printed(0, "x %d", 0), "") << "level 0 prints nothing";
}

// Three prints give two lines: each message gets the same prefix and its own newline, and the null
// format adds nothing, not even an empty line.
TEST_F(LogTest, context_persists_across_prints) {
  handset::FdCapture cap;
  log_setContext(LOG_LVL_WARN, kTag, 5, "fn");
  log_print("one");
  log_print("two");
  log_print(nullptr);
  EXPECT_EQ(cap.text(), "tftpcl:WARN:fn: one\ntftpcl:WARN:fn: two\n");
}

// The substitute name is made late, by the first line that is really emitted. A process with pid
// 1234 would store pid_1234.
TEST_F(LogTest, empty_program_name_becomes_pid_on_first_emitted_line) {
  log_setProgName("");
  {
    handset::FdCapture cap;
    log_print(nullptr);
    log_setContext(LOG_LVL_DBUG, kTag, 1, "fn");
    log_print("dropped");
    log_named("named\n");
    EXPECT_EQ(cap.text(), ":named\n") << "log_named shows the empty name as it is";
  }
  EXPECT_STREQ(log_getProgName(), "") << "null formats and dropped lines store no name";
  const std::string pidName = "pid_" + std::to_string(getpid());
  // The substitute is stored even when the line goes to syslog and does not show it.
  ASSERT_TRUE(logged(LOG_LVL_EROR, "first line"));
  EXPECT_EQ(log_getProgName(), pidName);
  // The name stored by the syslog line now shows on standard output, with no further call to set
  // it.
  EXPECT_EQ(printed(LOG_LVL_EROR, "n %d", 7), pidName + ":EROR:isBlocking: n 7\n");
}

TEST_F(LogTest, program_name_is_cut_to_63_and_null_keeps_it) {
  const std::string longName(100, 'n');
  EXPECT_EQ(std::string(log_setProgName(longName.c_str())), longName.substr(0, 63));
  // Null is handed back as the result, but the stored name is untouched, as the next check shows.
  EXPECT_EQ(log_setProgName(nullptr), nullptr);
  EXPECT_EQ(std::string(log_getProgName()), longName.substr(0, 63));
  // Setting the name from the getter's own result may make source and destination the same memory;
  // the name must still come through whole.
  EXPECT_STREQ(log_setProgName(log_getProgName()), longName.substr(0, 63).c_str());
}

// Two limits apply in turn. With the short function name the prefix takes 24 characters, so 255 of
// the message and the newline make 280 and fit. With the 300-character function name the prefix
// takes 314 and the whole line would be 570, so the cut at 511 leaves 197 characters of the
// message and loses the newline.
TEST_F(LogTest, message_cut_at_255_and_line_at_511_without_newline) {
  const std::string msg(300, 'm');
  {
    handset::FdCapture cap;
    log_setContext(LOG_LVL_EROR, kTag, 66, "isBlocking");
    log_print("%s", msg.c_str());
    EXPECT_EQ(cap.text(), "tftpcl:EROR:isBlocking: " + msg.substr(0, 255) + "\n");
  }
  const std::string fn(300, 'f');
  handset::FdCapture cap;
  log_setContext(LOG_LVL_EROR, kTag, 66, fn.c_str());
  log_print("%s", msg.c_str());
  const std::string full = "tftpcl:EROR:" + fn + ": " + msg.substr(0, 255) + "\n";
  const std::string out = cap.text();
  EXPECT_EQ(out.size(), 511u);
  EXPECT_EQ(out, full.substr(0, 511));
  EXPECT_NE(out.back(), '\n');
}

// Neither call adds a newline, and log_raw adds no name either, which is why "raw 1" runs straight
// into "tftpcl:". The null formats and log_trace leave no text in the capture.
TEST_F(LogTest, raw_and_named_output) {
  {
    handset::FdCapture cap;
    log_raw("raw %d", 1);
    log_raw(nullptr);
    EXPECT_EQ(log_named("named %s\n", "x"), 0);
    EXPECT_EQ(log_named(nullptr), 0);
    log_trace("trace %d %s", 1, "never");
    EXPECT_EQ(cap.text(), "raw 1tftpcl:named x\n");
  }
  log_setSyslog(1);
  log_raw("raw to syslog %d", 2);
  log_named("named to syslog");
  log_setSyslog(0);
  auto raw = WaitForSyslog("raw to syslog 2");
  auto named = WaitForSyslog("named to syslog");
  ASSERT_TRUE(raw && named);
  EXPECT_EQ(raw->priority, LOG_NOTICE);
  EXPECT_EQ(named->priority, LOG_NOTICE);
}

// The two families of setters read 2 differently: log_setVerbose(2) turns the flag on, while
// log_enableVerbose(2) turns it off again and does not just ignore the value. log_setSyslog does
// not follow log_setVerbose here, since 2 leaves output on standard output.
TEST_F(LogTest, flag_setters_differ_on_values_above_one) {
  log_setVerbose(2);
  EXPECT_EQ(log_getVerbose(), 1);
  log_enableVerbose(2);
  EXPECT_EQ(log_getVerbose(), 0);
  log_setDebug(5);
  EXPECT_EQ(log_getDebug(), 1);
  log_enableDebug(2);
  EXPECT_EQ(log_getDebug(), 0);
  log_setInfo(-1);
  EXPECT_EQ(log_getInfo(), 0);
  log_setSyslog(2);  // stays on standard output
  EXPECT_EQ(printed(LOG_LVL_EROR, "still stdout %d", 1),
            "tftpcl:EROR:isBlocking: still stdout 1\n");
  log_enableSyslog(1);
  EXPECT_EQ(printed(LOG_LVL_EROR, "now syslog %d", 1), "");
  log_enableSyslog(0);
}

}  // namespace
