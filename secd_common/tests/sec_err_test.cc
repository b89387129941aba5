#include "secd_common/sec_err.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <regex>
#include <string>

#include "secd_common/sec_log.h"
#include "testkit.h"

namespace {

class SecErrTest : public handset::HandsetTest {
 protected:
  void SetUp() override {
    HandsetTest::SetUp();
    log_setProgName("tftpcl");
    log_setShowSource(0);
    log_setSyslog(0);
    secErr_clearLast();
  }
  static std::string dump(const char *caller) {
    handset::FdCapture cap;
    secErr_dumpLast(caller);
    return cap.text();
  }
};

TEST_F(SecErrTest, names_at_the_edges_of_every_table) {
  struct Case {
    int code, subcode;
    const char *codeName, *subName;
  };
  const Case cases[] = {
      {0, 0, "NONE", "N/A"},
      {1, 0, "INTERNAL", "NONE"},
      {1, 14, "INTERNAL", "NOT_ALLOWED"},
      {1, 16, "INTERNAL", "UNKNOWN_ERR"},
      {1, 17, "INTERNAL", "INVALID_ERR"},
      {1, -1, "INTERNAL", "INVALID_ERR"},
      {3, 13, "CERT", "VERIFY_FAILED"},
      {3, 14, "CERT", "UNKNOWN_ERR"},
      {3, 15, "CERT", "INVALID_ERR"},
      {4, 42, "SSL_HANDSHAKE", "BAD_CERT"},
      {4, static_cast<int>(0x80000000u), "SSL_HANDSHAKE", "UNKNOWN_ERR"},
      {5, 0, "SSL_ALERT", "CLOSE_NOTIFY"},
      {5, 100, "SSL_ALERT", "NO_RENEGOTIATION"},
      {5, 150, "SSL_ALERT", "UNKNOWN_ERR"},
      {5, 199, "SSL_ALERT", "UNKNOWN_ERR"},
      {5, 200, "SSL_ALERT", "SSL_LIB_ERR"},
      {5, -5, "SSL_ALERT", "UNKNOWN_ERR"},
      {6, 3, "SSL_LIB", "SSL_LIB_ERR"},
      {7, 19, "CTL", "NAME_TOO_LONG"},
      {7, 20, "CTL", "UNKNOWN_ERR"},
      {7, 21, "CTL", "INVALID_ERR"},
      {7, 250, "CTL", "INVALID_ERR"},
      {8, 29, "VERIFY", "DECR_FAILURE"},
      {8, 30, "VERIFY", "UNKNOWN_ERR"},
      {8, 31, "VERIFY", "INVALID_ERR"},
      {9, 4, "TFTP", "N/A"},
      {10, 10, "ZORB", "BAD_INIT_REASON"},
      {10, 11, "ZORB", "UNKNOWN_ERR"},
      {10, 12, "ZORB", "INVALID_ERR"},
      {11, 0, "UNKNOWN_ERR", "N/A"},
      {12, 1, "INVALID_ERR", "N/A"},
      {-1, 1, "INVALID_ERR", "N/A"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.subcode));
    EXPECT_STREQ(secErr_codeName(c.code), c.codeName);
    EXPECT_STREQ(secErr_subcodeName(c.code, c.subcode), c.subName);
  }
  EXPECT_STREQ(secErr_subcodeName(2, 2), strerror(2));
  EXPECT_STREQ(secErr_alertName(71), "INSUFFICIENT_SECURITY");
  EXPECT_STREQ(secErr_alertName(1), "UNKNOWN_ERR");
  EXPECT_STREQ(secErr_alertName(-10), "UNKNOWN_ERR");
}

TEST_F(SecErrTest, dump_writes_nothing_two_or_three_lines) {
  secErr_setLast(0, 5, "x");
  EXPECT_EQ(dump("anyone"), "");

  secErr_setLast(1, 2, "resource busy");
  EXPECT_EQ(dump("secReq_LookupSrvr"),
            "tftpcl:EROR:secReq_LookupSrvr: ** SEC-ERR: code:1(INTERNAL) subcode:2(RESOURCE_BUSY)\n"
            "tftpcl:EROR:secReq_LookupSrvr: ** SEC-ERR: desc <resource busy>\n");

  const unsigned packed = (20u << 24) | (126u << 12) | 134u;
  secErr_setLast(5, packed, "lib");
  EXPECT_EQ(dump(nullptr),
            "tftpcl:EROR:secErr_dumpLast: ** SEC-ERR: code:5(SSL_ALERT) subcode:" +
                std::to_string(static_cast<int>(packed)) +
                "(SSL_LIB_ERR)\n"
                "tftpcl:EROR:secErr_dumpLast: ** SSL-LIB-ERR: lib:20/func:126/reason:134\n"
                "tftpcl:EROR:secErr_dumpLast: ** SEC-ERR: desc <lib>\n");

  // The packed line depends on the value alone, whatever the domain; signed printing.
  secErr_setLast(4, 0x80000001u, "");
  EXPECT_EQ(dump("f"),
            "tftpcl:EROR:f: ** SEC-ERR: code:4(SSL_HANDSHAKE) subcode:-2147483647(UNKNOWN_ERR)\n"
            "tftpcl:EROR:f: ** SSL-LIB-ERR: lib:128/func:0/reason:1\n"
            "tftpcl:EROR:f: ** SEC-ERR: desc <>\n");
  secErr_setLast(7, 250, "c");
  EXPECT_NE(dump("f").find("SSL-LIB-ERR: lib:0/func:0/reason:250"), std::string::npos);
  secErr_setLast(6, 3, "c");
  EXPECT_EQ(dump("f").find("SSL-LIB-ERR"), std::string::npos);
  secErr_setLast(5, 150, "c");
  EXPECT_EQ(dump("f").find("SSL-LIB-ERR"), std::string::npos);

  // With show-source the lines carry the module tag and their line numbers.
  log_setShowSource(1);
  secErr_setLast(5, 200, "d");
  const std::string out = dump("f");
  log_setShowSource(0);
  // Three lines, each tagged with a line of the source (not pinned: edits move them).
  const std::regex tagged(R"(secd_common/sec_err\[[0-9]+\]:f:)");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(out.begin(), out.end(), tagged), std::sregex_iterator()),
      3)
      << out;
}

TEST_F(SecErrTest, view_is_shared_and_points_at_the_record) {
  secErr_setLast(1, 7, "req to secd timeout");
  const SecErrView *v1 = secErr_getLast();
  const SecErrView *v2 = secErr_getLast();
  EXPECT_EQ(v1, v2);
  EXPECT_EQ(v1->code, 1);
  EXPECT_EQ(v1->subcode, 7u);
  secErr_setLast(2, 13, "later");
  EXPECT_STREQ(v1->desc, "later") << "desc points at the record";
  EXPECT_EQ(v1->code, 1) << "code is a snapshot";
  secErr_getLast();
  EXPECT_EQ(v1->code, 2);
}

TEST_F(SecErrTest, set_zero_fills_and_cuts_the_description) {
  secErr_setLast(1, 1, std::string(100, 'd').c_str());
  const SecErrView *v = secErr_getLast();
  EXPECT_EQ(std::string(v->desc), std::string(63, 'd'));
  secErr_setLast(1, 1, "ab");
  for (int i = 2; i < SEC_ERR_DESC_SIZE; ++i) ASSERT_EQ(v->desc[i], '\0') << i;
  secErr_setLast(1, 1, v->desc);  // its own text back
  EXPECT_STREQ(v->desc, "ab");
  secErr_clearLast();
  secErr_getLast();
  EXPECT_EQ(v->code, 0);
  EXPECT_EQ(v->subcode, 0u);
  EXPECT_STREQ(v->desc, "");
}

}  // namespace
