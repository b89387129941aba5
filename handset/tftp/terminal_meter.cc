/*
 * Turns the state of a fetch into text for a person at a terminal and hands it to the show_
 * callback. update feeds the running meter and remembers the last figures, and the fetch then ends
 * in either fetched or failed. failed takes its wording from cause, which prefers what describe
 * says of the note and otherwise goes by the exit status. Without a terminal the three show
 * nothing; cause and describe are static and need no meter.
 */
#include "terminal_meter.h"

#include <sys/stat.h>

#include <iterator>
#include <utility>

#include "secd_common/sec_clock.h"

namespace tftp {

// remote is kept as a pointer and clock as a reference, so both must outlive the meter. The clock
// is read here for the meter's starting time, terminal or not.
TerminalMeter::TerminalMeter(bool tty, const char *remote, Clock &clock, Show show)
    : tty_(tty),
      remote_(remote),
      clock_(clock),
      show_(std::move(show)),
      meter_(std::string("tftp: ") + remote + ":", clock.nowMs()) {}

void TerminalMeter::update(uint64_t bytes, uint64_t total) {
  // Kept for fetched, which falls back on them when it cannot read the file's size.
  bytes_ = bytes;
  total_ = total;
  if (tty_) show_(meter_.update(bytes, total, clock_.nowMs()));
}

void TerminalMeter::fetched(const char *local) {
  if (!tty_) return;
  // The file in place says the whole; the last report only what had come by then.
  struct stat st;
  // Without a stat the announced total serves, and if none was announced (0), the bytes last
  // reported.
  const uint64_t size =
      stat(local, &st) == 0 ? static_cast<uint64_t>(st.st_size) : (total_ > 0 ? total_ : bytes_);
  show_(meter_.finish(size, clock_.nowMs(), "", true));
}

void TerminalMeter::failed(int code, const char *server, const char *local, const Cause *note) {
  if (!tty_) return;
  // The meter's own line is closed first, so the cause does not run on from it. Status 2 for a.bin
  // could read: tftp: a.bin: the server answered error 1 (file not found) (exit 2).
  show_(meter_.close() + "tftp: " + remote_ + ": " + cause(code, server, local, note) + " (exit " +
        std::to_string(code) + ")\n");
}

namespace {

// The address travels in a 64-bit figure of the Cause. Its low 32 bits are read back as bytes in
// memory order, which for a network-order value is the dotted order on any machine.
std::string dotted(uint64_t networkOrder) {
  const auto a = static_cast<uint32_t>(networkOrder);
  const auto *b = reinterpret_cast<const uint8_t *>(&a);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Why an option acknowledgement was refused: %o stands for the option, %a for the
// server's figure, %b for the one asked (or the least allowed).
struct OackWhy {
  int reason;
  const char *text;
};
constexpr OackWhy kOackWhy[] = {
    {kWhyMalformed, "not name and value pairs"},
    {kWhyNotANumber, "%o is not a whole number"},
    {kWhyAboveAsked, "%o %a is above the %b asked"},
    {kWhyBelowMinimum, "%o %a is below its minimum %b"},
    {kWhyNotAsked, "%o was not asked for"},
    {kWhyChanged, "%o %a is not the %b asked"},
    {kWhyRepeated, "%o comes twice"},
};

// Fills in the template for reason in one pass, so text put in for a field is not scanned again.
// kWhyAboveAsked with blksize, 2048 and 1024 gives: blksize 2048 is above the 1024 asked. A reason
// that is not in the table keeps the starting text, and a % before any other letter is copied as
// it is.
std::string oackRefusal(int reason, const std::string &opt, const std::string &a,
                        const std::string &b) {
  const char *text = "options answer a request without any";
  for (const OackWhy &w : kOackWhy)
    if (w.reason == reason) text = w.text;
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    const bool field = p[0] == '%' && (p[1] == 'o' || p[1] == 'a' || p[1] == 'b');
    if (!field) {
      out += *p;
      continue;
    }
    ++p;
    out += *p == 'o' ? opt : *p == 'a' ? a : b;
  }
  return out;
}

}  // namespace

std::string TerminalMeter::describe(const Cause &n, const char *server) {
  // Indexed by the note's option number, so the order must follow the option constants. A number
  // past the end gets the general wording instead of reading beyond the table.
  static const char *const kOption[] = {"an option", "blksize",    "tsize",    "timeout",
                                        "utimeout",  "windowsize", "an option"};
  const std::string opt = n.option < std::size(kOption) ? kOption[n.option] : "an option";
  const std::string a = std::to_string(n.a), b = std::to_string(n.b);
  switch (n.kind) {
    case kCauseShortOfSize:
      return "the file ended at " + a + " bytes, short of the " + b +
             " the server announced (tsize)";
    case kCauseGrew:
      return "the file grew while the server sent it: more than the " + a +
             " bytes it announced (tsize) at the start";
    case kCauseOtherAddress:
      return n.accepted != 0 ? "the server answered from " + dotted(n.a) + ", not " + server +
                                   ": taken, as tftp.accept_other_address allows"
                             : "answers came from " + dotted(n.a) + ", not " + server +
                                   ", and were refused (tftp.accept_other_address = yes takes "
                                   "them)";
    case kCauseRolledToOne:
      return n.accepted != 0
                 ? std::string("the server numbered the block after 65535 as 1, not 0: followed")
                 : std::string(
                       "the server numbered the block after 65535 as 1, not 0, within a window "
                       "and without announcing the size: refused, as a lost block 0 looks the "
                       "same");
    // Here accepted tells whether the request was repeated after the refusal: 0 adds nothing,
    // otherwise the text says what was left out. A single known option is named, as in "; asked
    // again without blksize"; with none or an unlisted one it says "without options".
    case kCauseOackRefused: {
      const std::string what = oackRefusal(n.reason, opt, a, b);
      const bool one = n.option != kOptNone && n.option != kOptOther;
      return "the server's option acknowledgement was refused: " + what +
             (n.accepted == 0 ? std::string()
              : one           ? "; asked again without " + opt
                              : std::string("; asked again without options"));
    }
    default:
      // Empty tells cause that the note explains nothing, and it goes on to the status.
      return "";
  }
}

std::string TerminalMeter::cause(int code, const char *server, const char *local,
                                 const Cause *note) {
  // What the fetch met says more than the status where it ended the fetch.
  if (note != nullptr && note->accepted == 0 &&
      (code == kExitIllegal || code == kExitShort || code == kExitLong ||
       (code == kExitTimeout && note->kind == kCauseOtherAddress))) {
    // Only a note with accepted 0 gets here: one that was accepted did not stop the fetch, so it
    // cannot be why it ended.
    const std::string said = describe(*note, server);
    // A time-out gets here only with a note of another address, for which describe always has
    // words, so nothing dangles after the semicolon.
    if (code == kExitTimeout) return std::string("no answer from ") + server + "; " + said;
    if (!said.empty()) return said;
  }
  // The TFTP error codes 0..7 as RFC 1350 names them.
  static const char *const kServerErrors[] = {"not defined",
                                              "file not found",
                                              "access violation",
                                              "disk full or allocation exceeded",
                                              "illegal TFTP operation",
                                              "unknown transfer ID",
                                              "file already exists",
                                              "no such user"};
  struct stat st;
  switch (code) {
    case kExitDiskFull:
      return "the server answered error 3 (disk full or allocation exceeded), or the file does "
             "not fit here or within tftp.max_size";
    case kExitIllegal:
      return "the server answered error 4 (illegal TFTP operation), or its option "
             "acknowledgement was refused";
    case kExitConfine:
      return "the server answered error 7 (no such user), or the network part could not be "
             "started unprivileged";
    case kExitSocket:
      return "a socket call failed";
    case kExitTimeout:
      return std::string("no answer from ") + server + ", or its port is unreachable";
    case kExitShort:
      return "the server sent a packet too short to be TFTP";
    case kExitLocal:
      // lstat looks at the name itself, so a link to a folder gets the general wording below. The
      // test is made now, not when the fetch failed, and reports what stands there at this moment.
      if (lstat(local, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(local) + " is a folder";
      return std::string(local) + " cannot be created or written";
    case kExitLong:
      return "the server sent more than agreed or announced";
    case kExitTooLargeToVerify:
      return "larger than secd verifies (max_file_size in /etc/handset/secd.conf, 64 MiB by "
             "default)";
    default:
      // Statuses 1 to 8 are the server's error number plus one, so 2 is error 1 (file not found).
      // The range also keeps the index within the eight names. A status that can mean something
      // else as well has its own case above, which names both.
      if (code >= 1 && code <= 8)
        return "the server answered error " + std::to_string(code - 1) + " (" +
               kServerErrors[code - 1] + ")";
      return "failed";
  }
}

int64_t MonotonicClock::nowMs() {
  return secClock_monoMs();
}

}  // namespace tftp
