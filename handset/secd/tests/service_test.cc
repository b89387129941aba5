// secd's request handling without a socket: one row per decision, in the order a
// handset meets them (no CTL yet, then one installed). The production binary's tests
// in secd_test stay the end-to-end proof.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "secd_common/sec_err.h"
#include "secd_format.h"
#include "secd_reqApi/sec_req_msg.h"
#include "secd_service.h"
#include "testkit.h"

namespace secd {
namespace {

// The buffer is zeroed and aligned to 8 so the message structs can be overlaid on it. The length
// is kept apart from the contents, which lets a row claim fewer bytes than were filled in.
struct Request {
  alignas(8) uint8_t bytes[SEC_MSG_MAX] = {};
  size_t len = 0;
};

// The fill callback runs on the whole buffer after the header is set, and len is recorded without
// being checked against it. Lookup with sizeof(SecLookupSrvrReq) - 1 therefore holds a complete
// name but is sent one byte short.
Request Make(int type, size_t len, const std::function<void(uint8_t *)> &fill = nullptr) {
  Request r;
  auto *h = reinterpret_cast<SecReqHdr *>(r.bytes);
  h->req_type = static_cast<uint8_t>(type);
  h->req_id = 4242;
  if (fill) fill(r.bytes);
  r.len = len;
  return r;
}
Request Lookup(const char *name, size_t len = sizeof(SecLookupSrvrReq)) {
  return Make(SEC_REQ_LOOKUP_SRVR, len, [&](uint8_t *b) {
    snprintf(reinterpret_cast<SecLookupSrvrReq *>(b)->srvr_name, 64, "%s", name);
  });
}
Request Item(int index) {
  return Make(SEC_REQ_CTL_ITEM, sizeof(SecCtlItemReq),
              [&](uint8_t *b) { reinterpret_cast<SecCtlItemReq *>(b)->item_index = index; });
}
// The expected name is fixed at fw.sgn, so rows built here differ only in the path.
Request Verify(const char *path) {
  return Make(SEC_REQ_VERIFY_FILE, sizeof(SecVerifyFileReq), [&](uint8_t *b) {
    auto *q = reinterpret_cast<SecVerifyFileReq *>(b);
    snprintf(q->file_path, sizeof q->file_path, "%s", path);
    snprintf(q->expected_name, sizeof q->expected_name, "fw.sgn");
  });
}

// What the reply says: dropped, or its status, error code and the request's own result.
struct Answer {
  // A row names just the fields it cares about, but the defaults are compared too: {.result =
  // SRVR_SECURE} also demands status 0, errcode 0 and an empty item.
  bool dropped = false;
  int status = 0, errcode = 0;
  int result = -1;        // lookup, verification or update result; -1 when the reply has none
  std::string item = {};  // a CTL item's address or name
  // A field added here joins the comparison by itself, but operator<< has to be extended by hand
  // to show it in a failure.
  bool operator==(const Answer &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Answer &a) {
  return o << (a.dropped ? "dropped" : "") << " status " << a.status << " errcode " << a.errcode
           << " result " << a.result << " item '" << a.item << "'";
}

class ServiceTest : public handset::HandsetTest {
 protected:
  void SetUp() override {
    HandsetTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    mkdir("/tmp/svc", 0700);
    // A new key pair is made for each test. The service is given the public half as a file, and
    // OfferCtl signs with the private half.
    root_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    FILE *f = fopen("/tmp/svc/root.pub", "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PUBKEY(f, root_.get());
    // Closing flushes the PEM text, so the file is complete before the service is built and
    // started.
    fclose(f);
    cfg_.rootKey = "/tmp/svc/root.pub";
    cfg_.deviceKey = "/tmp/svc/none";
    cfg_.stateDir = "/tmp/svc/state";
    cfg_.ctlInbox = "/tmp/svc/inbox";
    service_.emplace(cfg_);
    std::string why;
    ASSERT_TRUE(service_->start(&why)) << why;
  }
  Answer Ask(const Request &r) {
    alignas(8) uint8_t rep[SEC_MSG_MAX];
    // The reply buffer starts uninitialised, so nothing in it is read until the result has been
    // checked.
    const auto n = service_->handle(r.bytes, r.len, rep, sizeof rep);
    Answer a;
    if (!n) return Answer{.dropped = true};
    const auto *h = reinterpret_cast<const SecRepHdr *>(rep);
    EXPECT_EQ(h->req_id, 4242);
    a.status = h->status;
    a.errcode = h->errcode;
    // The layout is picked by the type in the reply, not the one in the request. A type without a
    // case leaves result at -1, which the SEC_REQ_SET_MODE and 99 rows expect.
    switch (h->req_type) {
      case SEC_REQ_LOOKUP_SRVR:
        a.result = reinterpret_cast<const SecLookupSrvrRep *>(rep)->lookup_result;
        break;
      case SEC_REQ_VERIFY_FILE:
        a.result = reinterpret_cast<const SecVerifyFileRep *>(rep)->vfy_result;
        break;
      case SEC_REQ_CTL_UPDATE:
        a.result = reinterpret_cast<const SecCtlUpdateRep *>(rep)->update_result;
        break;
      case SEC_REQ_CTL_ITEM: {
        const CtlItem &it = reinterpret_cast<const SecCtlItemRep *>(rep)->item;
        a.result = it.has_item;
        a.item = it.ip_address[0] != '\0' ? it.ip_address : it.dns_name;
        break;
      }
      default:
        break;
    }
    return a;
  }
  // Signs a list and leaves it in the inbox; the row's update request then asks the service to
  // take it up.
  void OfferCtl(uint32_t version, const std::vector<std::string> &servers) {
    Ctl ctl;
    ctl.version = version;
    ctl.servers = servers;
    const std::string text = formatCtl(ctl);
    std::vector<uint8_t> body(text.begin(), text.end());
    // A failed ASSERT leaves only this helper, so the calling row still sends its request.
    ASSERT_TRUE(appendSignature(root_.get(), "CTL", 0, &body));
    WriteFile(cfg_.ctlInbox, std::string(body.begin(), body.end()));
  }
  Pkey root_;
  Config cfg_;
  // Optional because the config is filled in during SetUp, after the fixture's members are
  // constructed. Being declared last, the service is destroyed before the config and key.
  std::optional<Service> service_;
};

// All rows share one service, so their order matters: each row sees the state left by those above
// it, and moving or removing one that offers a CTL changes what later rows should expect.
TEST_F(ServiceTest, each_request_decision_before_and_after_a_ctl) {
  const Request update = Make(SEC_REQ_CTL_UPDATE, SEC_REQ_HDR_SIZE);
  struct Row {
    const char *what;
    std::function<void()> before;  // what changes first, or null
    Request request;
    Answer want;
  };
  const Row rows[] = {
      {"shorter than a header",
       nullptr,
       Make(SEC_REQ_LOOKUP_SRVR, SEC_REQ_HDR_SIZE - 1),
       {.dropped = true}},
      {"shorter than its layout",
       nullptr,
       Lookup("127.0.0.2", sizeof(SecLookupSrvrReq) - 1),
       {.dropped = true}},
      {"no CTL: every server is non-secure",
       nullptr,
       Lookup("127.0.0.2"),
       {.result = SRVR_NONSECURE}},
      {"no CTL: nothing verifies",
       nullptr,
       Verify("/tmp/svc/fw.sgn"),
       {.errcode = SEC_ERR_CTL, .result = VFY_FAILED}},
      {"no CTL: no items", nullptr, Item(0), {.result = 0}},
      {"no CTL offered: the update fails",
       nullptr,
       update,
       {.errcode = SEC_ERR_TFTP, .result = CTL_UPD_FAILED_NO_CTL}},
      {"a type it does not serve",
       nullptr,
       Make(SEC_REQ_SET_MODE, sizeof(SecSetModeReq)),
       {.status = SEC_STATUS_FAILED, .errcode = SEC_ERR_INTERNAL}},
      {"an unknown type",
       nullptr,
       Make(99, SEC_REQ_HDR_SIZE),
       {.status = SEC_STATUS_FAILED, .errcode = SEC_ERR_INTERNAL}},
      {"the first CTL",
       [&] {
         // Starting at version 2 leaves room on both sides: later rows offer 2 again, then 1 as
         // older and 3 as newer.
         OfferCtl(2, {"127.0.0.2", "fw.handset.test"});
       },
       update,
       {.result = CTL_UPD_OK_INITIAL}},
      {"a listed server is secure", nullptr, Lookup("127.0.0.2"), {.result = SRVR_SECURE}},
      {"another is not found", nullptr, Lookup("127.0.0.3"), {.result = SRVR_NOT_FOUND}},
      {"items in order", nullptr, Item(0), {.result = 1, .item = "127.0.0.2"}},
      {"a name as an item", nullptr, Item(1), {.result = 1, .item = "fw.handset.test"}},
      {"past the last item", nullptr, Item(2), {.result = 0}},
      {"a relative path is refused", nullptr, Verify("fw.sgn"), {.result = VFY_FAILED}},
      {"a missing file is refused",
       nullptr,
       Verify("/tmp/svc/none.sgn"),
       {.errcode = SEC_ERR_VERIFY, .result = VFY_FAILED}},
      {"a path with a . part is refused",
       nullptr,
       Verify("/tmp/svc/./fw.sgn"),
       {.errcode = SEC_ERR_INTERNAL, .result = VFY_FAILED}},
      {"another process's descriptors are refused",
       nullptr,
       Verify("/proc/1/fd/3/fw.sgn"),
       {.errcode = SEC_ERR_INTERNAL, .result = VFY_FAILED}},
      {"a path that fills its field is refused",
       nullptr,
       Make(SEC_REQ_VERIFY_FILE, sizeof(SecVerifyFileReq),
            [](uint8_t *b) {
              auto *q = reinterpret_cast<SecVerifyFileReq *>(b);
              // Fills the field to its last byte, leaving no terminator. The leading slash set
              // next makes the path absolute, so this row does not repeat the relative path case.
              memset(q->file_path, 'a', sizeof q->file_path);
              q->file_path[0] = '/';
              snprintf(q->expected_name, sizeof q->expected_name, "fw.sgn");
            }),
       {.errcode = SEC_ERR_INTERNAL, .result = VFY_FAILED}},
      {"the same CTL again",
       [&] {
         OfferCtl(2, {"127.0.0.2", "fw.handset.test"});
       },
       update,
       {.result = CTL_UPD_OK}},
      {"an older CTL",
       [&] { OfferCtl(1, {"127.0.0.3"}); },
       update,
       {.errcode = SEC_ERR_CTL, .result = CTL_UPD_FAILED}},
      {"a newer CTL", [&] { OfferCtl(3, {"127.0.0.3"}); }, update, {.result = CTL_UPD_UPDATED}},
      {"the newer list holds", nullptr, Lookup("127.0.0.2"), {.result = SRVR_NOT_FOUND}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    if (r.before) r.before();
    // EXPECT lets the remaining rows run after a mismatch, but if a CTL row fails, failures below
    // it may only be its consequence.
    EXPECT_EQ(Ask(r.request), r.want);
  }
}

}  // namespace
}  // namespace secd
