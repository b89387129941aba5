// The trace dump's texts, line by line, as an operator reading a log would see them.
#include "secd_reqApi/sec_req_dump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "secd_common/sec_log.h"
#include "secd_reqApi/sec_req_msg.h"
#include "testkit.h"

namespace {

// Checks the text that secReq_dumpReq, secReq_dumpRep and secReq_hexDump write to standard output
// against literal lines. A test fills a message record, calls the dump inside Dump(), which
// captures descriptor 1, and gets the output back cut into lines by this helper. The indexes used
// below follow from the layout: a request dump has BEGIN and four header lines, so its body starts
// at 5, while a reply dump has six header lines and its body starts at 7. Several tests also pass
// a length one byte too small, to pin the size below which a header or body is not printed.
std::vector<std::string> Lines(const std::string &out) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Empty lines are kept as empty strings, but a final newline adds none: "a\n" gives one line and
  // "a\n\nb" gives three.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  // Text after the last newline still counts, so a dump that forgets its final newline is not lost
  // from the comparison.
  if (start < out.size()) lines.push_back(out.substr(start));
  return lines;
}

// Runs f while descriptor 1 is captured. Assertions belong outside f, since whatever they print
// would become part of the lines.
template <typename F>
std::vector<std::string> Dump(F f) {
  handset::FdCapture out(1);
  f();
  return Lines(out.text());
}

SecLookupSrvrReq LookupReq() {
  SecLookupSrvrReq r{};
  r.hdr.req_type = SEC_REQ_LOOKUP_SRVR;
  // The pid sits above 14 bits of sequence number: 812 * 16384 + 3 = 13303811, the number the dump
  // must split again into 812 and 3.
  r.hdr.req_id = (812 << 14) + 3;
  r.hdr.clnt_pid = 812;
  r.hdr.max_sec = 120;
  r.srvr_type = 1;
  strcpy(r.srvr_name, "192.0.2.5");
  return r;
}

TEST(DumpReq, lookup_request_field_by_field) {
  SecLookupSrvrReq r = LookupReq();
  const auto lines = Dump([&] { secReq_dumpReq(&r, sizeof r, 0); });
  const std::vector<std::string> want = {
      "BEGIN SEC REQ:",
      "   req-type     : 4 (LOOKUP_SRVR)",
      "   req-id       : 13303811 (pid:812/seq:3) ",
      "   clnt-pid     : 812 ",
      "   max-sec      : 120 (timeout)",
      "  LOOKUP REQ:",
      "   srvr name     : 192.0.2.5",
      "   srvr type     : 1 (TFTP)",
      "END SEC REQ",
  };
  EXPECT_EQ(lines, want);
}

TEST(DumpReq, verbose_adds_hex_lines_padded_to_full_width) {
  SecLookupSrvrReq r = LookupReq();
  const auto lines = Dump([&] { secReq_dumpReq(&r, sizeof r, 1); });
  // Nine lines as without the verbose flag, one title, and six hex lines, because 84 bytes fill
  // five rows of 16 and start a sixth.
  ASSERT_EQ(lines.size(), 9u + 1 + 6);
  EXPECT_EQ(lines[8], "  REQ DUMP (84 b):");
  // The fields show in little-endian order: type 4, then id 13303811 = 0x00CB0003, pid 812 = 0x32C
  // and 120 = 0x78. The comma and the x on the right are the bytes 2C and 78.
  EXPECT_EQ(lines[9], " * 04 00 00 00 03 00 CB 00 2C 03 00 00 78 00 00 00  [........,...x...]");
  for (int i = 9; i < 14; ++i)
    EXPECT_EQ(lines[static_cast<size_t>(i)].size(), 70u) << lines[static_cast<size_t>(i)];
  // 84 = 5 * 16 + 4: the last line's bracket stands where a full line's does.
  EXPECT_EQ(lines[14], " * 00 00 00 00" + std::string(12 * 3, ' ') + "  [....]");
  EXPECT_EQ(lines[14].find('['), lines[9].find('['));
  EXPECT_EQ(lines.back(), "END SEC REQ");
}

TEST(HexDump, printable_and_unprintable_bytes) {
  const char bytes[] = "ABCDEFGHIJKLMNOP \x7f\n~";
  // Twenty bytes leave out the string's terminator. The second row holds four of them, so 12 * 3 =
  // 36 spaces fill it up; space and ~ print as themselves, 7F and the newline as dots.
  const auto lines = Dump([&] { secReq_hexDump(bytes, 20); });
  const std::vector<std::string> want = {
      " * 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  [ABCDEFGHIJKLMNOP]",
      " * 20 7F 0A 7E" + std::string(36, ' ') + "  [ ..~]",
  };
  EXPECT_EQ(lines, want);
  // A length of zero prints nothing at all, not even an empty row.
  EXPECT_TRUE(Dump([&] { secReq_hexDump(bytes, 0); }).empty());
}

TEST(DumpReq, unknown_types_and_short_requests) {
  for (int type : {0, 18}) {
    SecReqHdr h{};
    h.req_type = static_cast<uint8_t>(type);
    const auto lines = Dump([&] { secReq_dumpReq(&h, sizeof h, 0); });
    // BEGIN, four header lines, the unknown-type line and END: an unknown type still gets its
    // header printed.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], "   req-type     : " + std::to_string(type) + " (UNKNOWN)");
    EXPECT_EQ(lines[4], "   max-sec      : 0 (no timeout)");
    EXPECT_EQ(lines[5], "   *** unknown req type *** ");
  }
  const std::vector<std::string> bad = {"BEGIN SEC REQ:", "   *** null/bad req ***", "END SEC REQ"};
  SecReqHdr h{};
  // The request header is 16 bytes, so 15 is refused before a field is read. The null pointer
  // below is refused even with a sufficient length, and the verbose flag then adds no hex.
  EXPECT_EQ(Dump([&] { secReq_dumpReq(&h, 15, 0); }), bad);
  EXPECT_EQ(Dump([&] { secReq_dumpReq(nullptr, 16, 1); }), bad);
  // A body shorter than its minimum prints no body lines at all.
  SecLookupSrvrReq r = LookupReq();
  // BEGIN, four header lines and END: at 83 of 84 bytes even the "LOOKUP REQ" title is left out.
  EXPECT_EQ(Dump([&] { secReq_dumpReq(&r, 83, 0); }).size(), 6u);
}

TEST(DumpReq, secrets_and_optional_fields) {
  SecZorbStartReq z{};
  z.hdr.req_type = SEC_REQ_ZORB_START;
  z.auth_mode = 2;
  z.init_reason = 9;
  strcpy(z.auth_string, "hunter2");
  auto lines = Dump([&] { secReq_dumpReq(&z, sizeof z, 0); });
  // The exact count matters here: BEGIN, four header lines, the title, three body lines and END
  // leave no room for a line showing the auth string.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[5], "  ZORB START REQ:");
  EXPECT_EQ(lines[6], "   auth mode   : 2 (AUTH_LSC_PRECED)");
  EXPECT_EQ(lines[7], "   init reason : 9 (UNKNOWN)");
  EXPECT_EQ(lines[8], "   (to avoid exposure, auth string is not printed)");

  SecAddEntityReq a{};
  a.hdr.req_type = SEC_REQ_ADD_ENTITY;
  a.type = 3;
  strcpy(a.dnsName, "ca.example");
  // With 2 the dump prints the certHash label but no bytes; with 1, further down, the hex row
  // follows the label at index 11.
  a.hasCertHash = 2;
  a.persist = 1;
  lines = Dump([&] { secReq_dumpReq(&a, sizeof a, 0); });
  const std::vector<std::string> body(lines.begin() + 5, lines.end() - 1);
  const std::vector<std::string> want = {
      "  ADD ENTITY REQ:",   "   type       : 3 (HTTPS_SRVR)",
      "   ipAddr     : n/a", "   dnsName    : ca.example",
      "   certFile   : n/a", "   certHash   : ",
      "   persist    : yes",
  };
  EXPECT_EQ(body, want);
  a.hasCertHash = 1;
  memset(a.certHash, 0xab, sizeof a.certHash);
  lines = Dump([&] { secReq_dumpReq(&a, sizeof a, 0); });
  EXPECT_EQ(lines[11], " * AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB  [................]");

  SecDelEntityReq d{};
  d.hdr.req_type = SEC_REQ_DEL_ENTITY;
  lines = Dump([&] { secReq_dumpReq(&d, sizeof d, 0); });
  EXPECT_EQ(lines[5], "  DEL ENITYT REQ:");
  EXPECT_EQ(lines[6], "   type       : 0 (unknown)");
  // An empty address reads "(delete all)" here, whereas the add request above prints "n/a" for
  // one.
  EXPECT_EQ(lines[7], "   ipAddr     : (delete all)");
}

SecRepHdr RepHdr(int type, int status) {
  SecRepHdr h{};
  h.req_type = static_cast<uint8_t>(type);
  // 77 * 16384 + 9999 = 1271567, the id that the header test expects to see split into pid 77 and
  // sequence 9999.
  h.req_id = (77 << 14) + 9999;
  h.status = static_cast<uint8_t>(status);
  return h;
}

TEST(DumpRep, header_names_and_bad_lengths) {
  SecRepHdr h = RepHdr(SEC_REQ_CTL_DELETE, 1);
  h.errcode = 1;
  h.errsubcode = 7;
  strcpy(h.err_desc, "req to secd timeout");
  auto lines = Dump([&] { secReq_dumpRep(&h, sizeof h, 0); });
  const std::vector<std::string> want = {
      "BEGIN SEC REP:",
      "   req-type     : 3 (CTL_DELETE)",
      "   req-id       : 1271567 (pid:77/seq:9999) ",
      "   status       : 1 (FAILED) ",
      "   errcode      : 1 (INTERNAL)",
      "   sub-errcode  : 7 (TIMEOUT)",
      "   err-desc     : <req to secd timeout>",
      "END SEC REP",
  };
  EXPECT_EQ(lines, want);
  for (auto [status, name] :
       {std::pair{2, "WAITING"}, {5, "FAILED"}, {7, "OK"}, {17, "DECR_FAILED"}, {200, "???"}}) {
    h.status = static_cast<uint8_t>(status);
    EXPECT_EQ(Dump([&] { secReq_dumpRep(&h, sizeof h, 0); })[3],
              "   status       : " + std::to_string(status) + " (" + name + ") ");
  }
  // A description that fills its field is never read past the field.
  memset(h.err_desc, 'x', sizeof h.err_desc);
  EXPECT_EQ(Dump([&] { secReq_dumpRep(&h, sizeof h, 0); })[6],
            "   err-desc     : <" + std::string(64, 'x') + ">");

  // Forty bytes cannot hold the 84-byte reply header, so no field is printed. The verbose flag
  // still dumps what came, in three rows (16 + 16 + 8), which makes seven lines in all.
  unsigned char short40[40] = {4};
  lines = Dump([&] { secReq_dumpRep(short40, 40, 1); });
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], "   *** null/bad rep ***");
  EXPECT_EQ(lines[2], "  REP DUMP (40 b):");
  EXPECT_EQ(lines.back(), "END SEC REP");

  SecLookupSrvrRep l{};
  l.hdr = RepHdr(SEC_REQ_LOOKUP_SRVR, 0);
  EXPECT_EQ(Dump([&] { secReq_dumpRep(&l, 84, 0); }).size(), 8u) << "84 bytes: header only";
}

TEST(DumpRep, bodies_of_each_reply) {
  struct Case {
    const char *what;
    std::vector<unsigned char> msg;
    std::vector<std::string> body;
  };
  // Copies a record into plain bytes, so that one Case type can carry replies of different types
  // along with their sizes.
  auto bytes = [](const auto &rec) {
    const auto *p = reinterpret_cast<const unsigned char *>(&rec);
    return std::vector<unsigned char>(p, p + sizeof rec);
  };
  SecLookupSrvrRep l{};
  l.hdr = RepHdr(SEC_REQ_LOOKUP_SRVR, 0);
  l.srvr_type = 1;
  strcpy(l.srvr_name, "127.0.0.2");
  l.lookup_result = SRVR_NOT_FOUND;
  SecVerifyFileRep v{};
  v.hdr = RepHdr(SEC_REQ_VERIFY_FILE, 0);
  strcpy(v.file_path, "/tmp/f");
  strcpy(v.expected_name, "f.sgn");
  v.vfy_result = 99;
  SecCtlUpdateRep u{};
  u.hdr = RepHdr(SEC_REQ_CTL_UPDATE, 0);
  u.update_result = 6;
  SecCtlItemRep it{};
  it.hdr = RepHdr(SEC_REQ_CTL_ITEM, 0);
  it.item = {2, 1, 7, "10.0.0.1", "", 0};
  SecCtlInfoRep ci{};
  ci.hdr = RepHdr(SEC_REQ_CTL_INFO, 0);
  ci.has_ctl = 1;
  ci.is_valid = 2;
  ci.entries = 3;
  // The dump must not read by a length it cannot accept: 21 here and -1 for the issuer below both
  // print "n/a", while the lengths 2 and 1 print their bytes.
  ci.hash_len = 21;
  ci.signer_len = 2;
  // Only the first of the two signer bytes is set; the other stays zero from the initialiser,
  // hence "53 00" in the expected row.
  ci.signer_val[0] = 'S';
  ci.issuer_len = -1;
  ci.serial_len = 1;
  ci.serial_val[0] = 0x10;
  // Larger than 2147483647, so printing it as a signed 32-bit number would show a negative value.
  ci.timestamp = 4000000000u;
  SecZorbStatusRep zs{};
  zs.hdr = RepHdr(SEC_REQ_ZORB_STATUS, 0);
  zs.status = 6;
  zs.reason = -1;
  SecRandBytesRep rb{};
  rb.hdr = RepHdr(SEC_REQ_RAND_BYTES, 0);
  rb.num_bytes = 256;
  memset(rb.rand_data, 'R', sizeof rb.rand_data);

  const std::vector<Case> cases = {
      {"lookup",
       bytes(l),
       {"  LOOKUP REP:", "   srvr name     : 127.0.0.2", "   srvr type     : 1 (TFTP)",
        "   lookup result : 11 (NOT_FOUND)"}},
      {"verify",
       bytes(v),
       {"  VERIFY REP:", "   file path     : /tmp/f", "   expected name : f.sgn",
        "   vfy result    : 99 (FAILED)"}},
      {"ctl update", bytes(u), {"  CTL UPDATE REP:", "   update result  : 6 (OK_INITIAL)"}},
      {"ctl item",
       bytes(it),
       {"  CTL ITEM REP:", "   item index  : 2", "   has item    : 1 (YES)",
        "   item type   : 7 (unknown/invalid)", "   ip address  : 10.0.0.1",
        "   dns name    : (n/a)", "   has cert    : 0 (NO)"}},
      {"ctl info",
       bytes(ci),
       {"  CTL INFO REP:", "   has CTL    : 1 (YES)", "   is valid   : 2 (NO)", "   entries    : 3",
        "   hash len   : 21", "   hash val   : n/a", "   signer len : 2",
        "   signer val : ", " * 53 00" + std::string(14 * 3, ' ') + "  [S.]", "   issuer len : -1",
        "   issuer val : n/a", "   serial len : 1", "   serail val : ",
        " * 10" + std::string(15 * 3, ' ') + "  [.]", "   timestamp  : 4000000000"}},
      {"zorb status",
       bytes(zs),
       {"  ZORB STATUS REP:", "   ip      : n/a", "   status  : 6 (LSC  authentication error)",
        "   reason  : -1 (END_NA)"}},
      {"rand bytes",
       bytes(rb),
       {"  GET RAND BYTES REP:", "   num bytes : 256",
        "   (to avoid exposure, rand data is not printed)"}},
  };
  for (const Case &c : cases) {
    const auto lines =
        Dump([&] { secReq_dumpRep(c.msg.data(), static_cast<int>(c.msg.size()), 0); });
    // Guards the iterators below: begin() + 7 and end() - 1 are in order only when there are at
    // least eight lines.
    ASSERT_GE(lines.size(), 8u) << c.what;
    // Drops BEGIN with the six header lines at the front and END at the back.
    const std::vector<std::string> body(lines.begin() + 7, lines.end() - 1);
    EXPECT_EQ(body, c.body) << c.what;
    // One byte short of its minimum, a body prints nothing.
    EXPECT_EQ(
        Dump([&] { secReq_dumpRep(c.msg.data(), static_cast<int>(c.msg.size()) - 1, 0); }).size(),
        8u)
        << c.what;
  }
}

// A value the tables do not list: a status byte past 17 is "???", a verification result
// past 17 (or below 12) "FAILED", whatever this system's own secd adds later (18).
TEST(DumpRep, unlisted_values_print_the_tables_other_names) {
  SecVerifyFileRep v{};
  v.hdr = RepHdr(SEC_REQ_VERIFY_FILE, 0);
  strcpy(v.file_path, "/tmp/f");
  strcpy(v.expected_name, "f.sgn");
  struct Case {
    int status, vfyResult;
    const char *statusName, *vfyName;
  };
  for (const Case c :
       {Case{VFY_ROLLBACK, VFY_ROLLBACK, "???", "FAILED"}, Case{18, 0, "???", "FAILED"},
        Case{19, 11, "???", "FAILED"}, Case{255, -1, "???", "FAILED"},
        Case{17, 17, "DECR_FAILED", "DECR_FAILED"}, Case{12, 12, "VFY_SUCCESS", "VFY_SUCCESS"}}) {
    SCOPED_TRACE(c.status);
    v.hdr.status = static_cast<uint8_t>(c.status);
    v.vfy_result = c.vfyResult;
    const auto lines = Dump([&] { secReq_dumpRep(&v, sizeof v, 0); });
    // BEGIN, six header lines, the title, three body lines and END; the verification result is
    // therefore at index 10.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[3],
              "   status       : " + std::to_string(c.status) + " (" + c.statusName + ") ");
    EXPECT_EQ(lines[10],
              "   vfy result    : " + std::to_string(c.vfyResult) + " (" + c.vfyName + ")");
    // The lookup function has to agree with the name the dump printed in the header.
    EXPECT_STREQ(secReq_statusName(c.status), c.statusName);
  }
  // The command-line tools still call 18 by its name.
  EXPECT_STREQ(secReq_resultName(VFY_ROLLBACK), "VFY_ROLLBACK");
  EXPECT_STREQ(secReq_resultName(VFY_FAILED), "VFY_FAILED");
  EXPECT_STREQ(secReq_resultName(200), "???");
}

}  // namespace
