// secd-request: runs one request operation of the secd client library and prints its
// result, for trying a handset's secd by hand and for scripts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "secd_common/sec_err.h"
#include "secd_common/sec_log.h"
#include "secd_reqApi/sec_req_api.h"
#include "secd_reqApi/sec_req_dump.h"
#include "secd_common/sec_cli.h"

namespace {

// Takes one command line, checks its argument count against a table, makes one call into the secd
// client library and turns the result into a printed line and an exit status. Wrong arguments end
// in usage() with status 2 before a request is sent. Before the call, main moves descriptor 1 onto
// standard error and keeps the real standard output behind the stream out, so the library's log
// lines cannot mix with results. When a call fails, lastError() adds what the library recorded
// about it.
constexpr const char *kUsage =
    "usage: secd-request [--trace] COMMAND\n"
    "\n"
    "  lookup ADDRESS          is the TFTP server ADDRESS in the CTL?\n"
    "  verify FILE NAME [--encrypted]\n"
    "                          verify (and decrypt) FILE, signed for NAME; when it\n"
    "                          holds, secd rewrites FILE in place with the payload\n"
    "  ctl-update              fetch the CTL through the fetch daemon and install it\n"
    "  ctl-delete              remove the installed CTL\n"
    "  ctl-item N              entry N (0..100) of the CTL\n"
    "\n"
    "--trace prints every message exchanged with secd. Results go to standard output;\n"
    "the library's log lines and errors to standard error.\n"
    "\n"
    "Exit status: 0 the operation succeeded (for lookup: the server is secure or no\n"
    "CTL is installed); 1 it failed or was refused; 2 bad arguments.\n";

// Prints nothing when the recorded code is 0, so a failure without a recorded error adds no empty
// line.
void lastError() {
  const SecErrView *e = secErr_getLast();
  if (e->code != 0)
    fprintf(stderr, "secd-request: %s/%s: %s\n", secErr_codeName(e->code),
            secErr_subcodeName(e->code, static_cast<int>(e->subcode)), e->desc);
}

// Write results through this stream and not with printf: once main has moved descriptor 1, stdout
// leads to standard error.
FILE *out = stdout;  // where results go

// Returns the exit status for bad arguments, so that main can leave with "return usage(...)".
int usage(const char *msg) {
  fprintf(stderr, "secd-request: %s\nTry 'secd-request --help'.\n", msg);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  int i = 1;
  if (i < argc && strcmp(argv[i], "--trace") == 0) {
    log_setDebug(1);
    ++i;
  }
  if (i >= argc) return usage("a command is needed");
  const std::string cmd = argv[i++];
  // Arguments after the command; i is now the index of the first. For "secd-request --trace verify
  // F N", argc is 5, i is 3 and rest is 2.
  const int rest = argc - i;
  // Must come before the table lookup: kShapes has no row for --help, which usage() tells people
  // to try.
  if (secCli_answer(cmd.c_str(), "secd-request", kUsage)) return 0;
  // Say exactly what is wrong before anything is sent.
  struct Shape {
    const char *command;
    int minArgs, maxArgs;
    const char *needs;
  };
  static const Shape kShapes[] = {
      {"lookup", 1, 1, "lookup needs ADDRESS"},
      {"verify", 2, 3, "verify needs FILE NAME [--encrypted]"},
      {"ctl-update", 0, 0, "ctl-update takes no arguments"},
      {"ctl-delete", 0, 0, "ctl-delete takes no arguments"},
      {"ctl-item", 1, 1, "ctl-item needs N"},
  };
  const Shape *shape = nullptr;
  for (const Shape &sh : kShapes)
    if (cmd == sh.command) shape = &sh;
  if (shape == nullptr) {
    // rfind with position 0 tests for a leading dash, so "-x" is called an option and "x" a
    // command.
    const std::string msg =
        (cmd.rfind("-", 0) == 0 ? "unknown option '" : "unknown command '") + cmd + "'";
    return usage(msg.c_str());
  }
  if (rest < shape->minArgs || rest > shape->maxArgs) return usage(shape->needs);
  if (cmd == "verify" && rest == 3 && strcmp(argv[i + 2], "--encrypted") != 0) {
    const std::string msg = std::string("unknown option '") + argv[i + 2] + "' for verify";
    return usage(msg.c_str());
  }
  log_setProgName("secd-request");
  // The library logs to standard output; here that is for results only, so its lines
  // go to standard error and the results through a copy of standard output.
  fflush(stdout);
  const int results = dup(1);
  // The copy has to exist before dup2 overwrites descriptor 1, or the way to the real standard
  // output would be lost.
  if (results < 0 || dup2(2, 1) < 0 || (out = fdopen(results, "w")) == nullptr) {
    perror("secd-request: standard output");
    return 1;
  }
  if (cmd == "lookup" && rest == 1) {
    const int r = secReq_LookupSrvr(argv[i], 1);
    fprintf(out, "%s: %d (%s)\n", argv[i], r, secReq_resultName(r));
    if (r == 1) lastError();
    return r == SRVR_SECURE || r == SRVR_NONSECURE ? 0 : 1;
  }
  if (cmd == "verify" && (rest == 2 || (rest == 3 && strcmp(argv[i + 2], "--encrypted") == 0))) {
    const int r = secReq_Auth_N_Decr(argv[i], argv[i + 1], rest == 3 ? 1 : 0);
    fprintf(out, "%s: %d (%s)\n", argv[i], r, secReq_resultName(r));
    if (r != VFY_SUCCESS && r != VFY_DECR_SUCCESS) lastError();
    return r == VFY_SUCCESS || r == VFY_DECR_SUCCESS ? 0 : 1;
  }
  if (cmd == "ctl-update" && rest == 0) {
    int tftperr = 0;
    const int r = secReq_CTLupdate(&tftperr);
    // A return of 1 means the request itself failed and is not an update result, so it gets its
    // own wording.
    fprintf(out, "CTL update: %d (%s)", r, r == 1 ? "request failed" : secReq_resultName(r));
    if (tftperr != 0) fprintf(out, ", fetch status %d", tftperr);
    fprintf(out, "\n");
    if (r == 1 || r == CTL_UPD_FAILED || r == CTL_UPD_FAILED_NO_CTL) lastError();
    return r == CTL_UPD_OK_INITIAL || r == CTL_UPD_OK || r == CTL_UPD_UPDATED ? 0 : 1;
  }
  if (cmd == "ctl-delete" && rest == 0) {
    const int r = secReq_CTLdelete();
    fprintf(out, "CTL delete: %d (%s)\n", r, secReq_resultName(r));
    if (r != 0) lastError();
    return r == 0 ? 0 : 1;
  }
  if (cmd == "ctl-item" && rest == 1) {
    char *end = nullptr;
    const unsigned long n = strtoul(argv[i], &end, 10);
    // strtoul stops at the first character it cannot use: "12x" leaves end at the x and is
    // refused.
    if (*end != '\0') return usage("ctl-item needs a number");
    CtlItem item;
    const int r = secReq_getCTLItem(static_cast<unsigned>(n), &item);
    if (r != 0) {
      lastError();
      return 1;
    }
    if (item.has_item != 1) {
      fprintf(out, "item %lu: none\n", n);
      return 1;
    }
    // Ends both fixed-size arrays by force, so that %s cannot run past a field that arrived full.
    item.ip_address[sizeof item.ip_address - 1] = item.dns_name[sizeof item.dns_name - 1] = '\0';
    fprintf(out, "item %lu: type %d, %s\n", n, item.item_type,
            item.ip_address[0] != '\0' ? item.ip_address : item.dns_name);
    return 0;
  }
  // Each row of kShapes has a branch above that returns; a row added without one ends here.
  return usage("unknown command or wrong arguments");
}
