// Server look-up and the CTL operations.
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "fetch_client/fetch_client.h"
#include "platform/platform.h"
#include "secd_common/sec_err.h"
#include "secd_common/sec_log.h"
#include "secd_reqApi/sec_req_api.h"

namespace {

// Asks secd, one request per call, to look up a server, install or delete the CTL, or read one CTL
// entry. Each call first clears the last-error record, then an Exchange takes the process's single
// request slot, run() sends the request and waits for the reply, and the result is read from the
// slot before the Exchange's destructor frees it. The CTL update also downloads the file that secd
// is to install, before it takes the slot.
constexpr const char *kTag = "secd_reqApi/sec_req_api_ctl";

// Built once per process from the MAC address.
char ctlFileName[64];

// Views the slot's request buffer as a T. The buffer is aligned to 4 bytes, enough for the 32-bit
// fields of the message layouts.
template <typename T>
T *body(SecReq *r) {
  return reinterpret_cast<T *>(r->req);
}
template <typename T>
const T *reply(const SecReq *r) {
  return reinterpret_cast<const T *>(r->rep);
}

int repStatus(const SecReq *r) {
  return reply<SecRepHdr>(r)->status;
}

// Takes the slot, or logs and records the busy case.
SecReq *takeSlot(int busyLine, const char *function) {
  SecReq *r = allocSecReq();
  if (r == nullptr) {
    log_setContext(LOG_LVL_EROR, kTag, busyLine, function);
    log_print("** resource busy, last request pending");
    secErr_setLast(SEC_ERR_INTERNAL, SEC_INT_RESOURCE_BUSY, "resource busy");
  }
  return r;
}

// One exchange with secd in a request slot, which is freed whatever its end.
class Exchange {
 public:
  // The slot may be busy, so callers must check taken() before req() or run(), which use r_
  // unchecked.
  Exchange(int busyLine, const char *function) : r_(takeSlot(busyLine, function)) {}
  // A copy would free the same slot a second time.
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;
  ~Exchange() {
    if (r_ != nullptr) freeSecReq(r_);
  }
  bool taken() const { return r_ != nullptr; }
  SecReq *req() const { return r_; }
  // Sends the len-byte request of type and takes the reply: -1 when it could not be
  // sent or secd refused it, else what receiving the reply returned (0: taken).
  int run(int type, size_t len, int maxSec) {
    r_->req_len = static_cast<int>(len);
    // A send can return 0 and still leave a failure in the reply header, so both are checked
    // before waiting for a reply.
    if (sendSecReq(r_, type, maxSec) != 0 || repStatus(r_) != 0) return -1;
    return recvSecRep(r_);
  }

 private:
  SecReq *r_;
};

// Result 1, left when receiving the reply fails, falls to the default text.
const char *updateTrace(int result) {
  switch (result) {
    case CTL_UPD_OK:
      return "tftp'd CTL, but no update detected\n";
    case CTL_UPD_OK_INITIAL:
      return "got phone's first CTL!\n";
    case CTL_UPD_UPDATED:
      return "tftp'd CTL, and updates detected\n";
    case CTL_UPD_FAILED_NO_CTL:
      return "CTL tftp/update failed, and have NO old CTL\n";
    case CTL_UPD_FAILED:
      return "CTL tftp/update failed, but have old CTL\n";
    default:
      return "API failure!!\n";
  }
}

}  // namespace

extern "C" {

int secReq_LookupSrvr(const char *srvrName, int srvrType) {
  secErr_setLast(0, 0, "");
  // The slot is taken before the name is checked, so a busy slot is reported ahead of a bad name.
  Exchange x(397, "secReq_LookupSrvr");
  if (!x.taken()) return 1;
  if (srvrName == nullptr || srvrName[0] == '\0') {
    secErr_setLast(SEC_ERR_INTERNAL, SEC_INT_BAD_ARG, "bad srvr name");
    return 1;
  }
  auto *req = body<SecLookupSrvrReq>(x.req());
  req->srvr_type = srvrType;
  // Names longer than 63 characters are cut to fit the field with its terminator.
  snprintf(req->srvr_name, sizeof req->srvr_name, "%s", srvrName);
  const int rc = x.run(SEC_REQ_LOOKUP_SRVR, sizeof(SecLookupSrvrReq), 120);
  if (rc < 0) return 1;
  // The look-up result counts only after a clean receive; a nonzero rc, say 1, becomes
  // SRVR_NOT_FOUND (11).
  return rc != 0 ? SRVR_NOT_FOUND : reply<SecLookupSrvrRep>(x.req())->lookup_result;
}

int secReq_CTLupdate(int *tftperr) {
  int ignored = 0;
  if (tftperr == nullptr) tftperr = &ignored;  // the caller may not care; never crash on it
  *tftperr = 0;
  secErr_setLast(0, 0, "");
  // Removes the previous download, so that a failed fetch cannot leave an old file for secd to
  // install.
  unlink(SEC_CTL_LOCAL_FILE);
  if (ctlFileName[0] == '\0') {
    char mac[WLAN_MAC_TEXT_SIZE] = {};
    // On failure ctlFileName stays empty, so the next call reads the address again.
    if (getWLANMacAddress(mac) < 0) {
      syslog(LOG_ERR, "Reading Manufactering info failed");
      secErr_setLast(SEC_ERR_INTERNAL, SEC_INT_RESOURCE_BUSY, "Error reading WLAN macaddress");
      *tftperr = 21;
      return 1;
    }
    mac[sizeof mac - 1] = '\0';
    syslog(LOG_DEBUG, "Read Manufactering info mac=%s", mac);
    snprintf(ctlFileName, sizeof ctlFileName, "CTLQXN%s.tlv", mac);
  }
  int st = 0;
  // A failed fetch does not end the call: secd is still asked, and its result tells whether an old
  // CTL remains (5) or none (4).
  GetFileUsingTFTP(ctlFileName, SEC_CTL_LOCAL_FILE, 1, 0, 0, &st);
  syslog(LOG_DEBUG, "secReq_CTLupdate tftp file download st=%d", st);

  Exchange x(150, "secReq_CTLupdate");
  if (!x.taken()) return 1;
  const int rc = x.run(SEC_REQ_CTL_UPDATE, SEC_REQ_HDR_SIZE, 0);
  if (rc < 0) return 1;
  const auto *rep = reply<SecCtlUpdateRep>(x.req());
  syslog(LOG_DEBUG, " CTLUPdate Req response, st=%d,errcode=%d and errsubcode=%d\n",
         rep->hdr.status, rep->hdr.errcode, rep->hdr.errsubcode);
  int result = 1;
  if (rc == 0) {
    result = rep->update_result;
    // The fetch status reaches the caller only when secd itself blames TFTP; otherwise *tftperr
    // stays 0.
    if (rep->hdr.errcode == SEC_ERR_TFTP) {
      syslog(LOG_WARNING, "TFTP operation failed during CTL Update, tftperr=%d",
             rep->hdr.errsubcode);
      syslog(LOG_WARNING, "TFTP operation failed during CTL Update, tftperr=%d", st);
      *tftperr = st;
    }
  }
  log_trace("%s", updateTrace(result));
  return result;
}

int secReq_CTLdelete(void) {
  secErr_setLast(0, 0, "");
  Exchange x(276, "secReq_CTLdelete");
  if (!x.taken()) return 1;
  const int rc = x.run(SEC_REQ_CTL_DELETE, SEC_REQ_HDR_SIZE, 120);
  // The reply has no result field, so the receive's own result is returned, 0 meaning deleted.
  return rc < 0 ? 1 : rc;
}

int secReq_getCTLItem(unsigned itemIndex, CtlItem *item) {
  secErr_setLast(0, 0, "");
  if (item == nullptr) {
    secErr_setLast(SEC_ERR_INTERNAL, SEC_INT_BAD_ARG, "NULL arg");
    return 1;
  }
  // The index is unsigned, so a caller's -1 arrives as 4294967295 and is refused here too.
  if (itemIndex > 100) {
    secErr_setLast(SEC_ERR_INTERNAL, SEC_INT_BAD_ARG, "invalid index");
    return 1;
  }
  // Sets an empty entry before the exchange, so a failure from here on leaves no stale data; the
  // argument errors above leave *item untouched.
  item->item_type = -1;
  item->has_cert = 0;
  item->item_index = 0;
  item->has_item = 0;
  item->ip_address[0] = '\0';
  item->dns_name[0] = '\0';
  Exchange x(544, "secReq_getCTLItem");
  if (!x.taken()) return 1;
  body<SecCtlItemReq>(x.req())->item_index = static_cast<int32_t>(itemIndex);
  const int rc = x.run(SEC_REQ_CTL_ITEM, sizeof(SecCtlItemReq), 120);
  if (rc < 0) return 1;
  // Copies the whole entry out, since the slot is freed on return.
  if (rc == 0) memcpy(item, &reply<SecCtlItemRep>(x.req())->item, sizeof *item);
  return rc;
}

}  // extern "C"
