// The transfer program's meter on a scripted clock: when it shows, what the last line
// says, and the line each failure ends with. The line's format is the progress meter's.
#include "terminal_meter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using tftp::TerminalMeter;

// Time stands still until a test assigns now, so every elapsed time, rate and time left below
// follows from the script and never from how fast the test runs.
struct ScriptedClock : tftp::Clock {
  int64_t now = 0;
  int64_t nowMs() override { return now; }
};

// A path that cannot exist, since /proc/self has no such entry and takes no new ones. It stands
// for "nothing in place at local", so no leftover file can give the meter a size.
constexpr const char *kNowhere = "/proc/self/no such file";

// A file of size bytes in place at the returned name, in memory (a test writes nothing).
class PlacedFile {
 public:
  // ftruncate gives the file its length without any content being written; the tests depend on its
  // size alone.
  explicit PlacedFile(off_t size) : fd_(memfd_create("fetched", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(ftruncate(fd_, size), 0);
    // The memory file has no path of its own, but opening or measuring this /proc link reaches it
    // through the descriptor. The name therefore works only while fd_ is open.
    name_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~PlacedFile() { close(fd_); }
  // The pointer is into name_, so it must not outlive the object.
  const char *name() const { return name_.c_str(); }

 private:
  int fd_;
  std::string name_;
};

// One call of update(), made when the clock reads atMs. A total of 0 means the server announced no
// size, and then the expected line has neither a percentage nor a time left.
struct Report {
  int64_t atMs;
  uint64_t bytes, total;
};

// The defaults describe a fetch on a terminal that succeeds with no report and no file in place; a
// case names only what differs. placed is read only when code is 0.
struct Case {
  const char *what;
  bool tty = true;
  std::vector<Report> reports = {};  // the fetch starts at 0
  int64_t endAt = 0;
  int code = 0;            // 0: fetched into local, else failed with this exit status
  off_t placed = -1;       // the size of the file in place at local; -1: none there
  std::string shown = {};  // all that is written
};

// Sampled from the first report: (20480 - 512) bytes over 1000 ms is 19968 B/s, or 19.5 KiB/s,
// shown as 20. The 10243 bytes left need about half a second, shown as 0:01. The percentage is
// cut, not rounded: 66.66 gives 66. Kept by name because the first case also needs its length.
const std::string kLeft = "\rtftp: f:  66%  20 KiB of 30 KiB  20 KiB/s  0:01 left";

// Each redraw starts with \r and is padded with spaces to cover a longer line before it. In the
// first case kLeft is one character shorter than the line it replaces ("0:01" for "--:--"), hence
// the single space; the last line has 40 characters with its \r, hence size() - 40 spaces. The
// last line's rate is the average since the start, not the sampled one: 30723 bytes in 1500 ms is
// 20 KiB/s, and 5 bytes in 300 ms is 17 B/s.
const Case kCases[] = {
    {.what = "each report drawn; the time left once a second of samples is behind the rate",
     .reports = {{250, 512, 30723}, {750, 10240, 30723}, {1250, 20480, 30723}},
     .endAt = 1500,
     .placed = 30723,
     .shown = "\rtftp: f:   1%  512 B of 30 KiB  0 B/s  --:-- left"
              "\rtftp: f:  33%  10 KiB of 30 KiB  19 KiB/s  --:-- left" +
              kLeft + " " + "\rtftp: f: 100%  30 KiB in 0:02  20 KiB/s" +
              std::string(kLeft.size() - 40, ' ') + "\n"},
    {.what = "the last line says what is in place, not what the last report said",
     .reports = {{250, 512, 30723}},
     .endAt = 2000,
     .placed = 40000,
     .shown = "\rtftp: f:   1%  512 B of 30 KiB  0 B/s  --:-- left"
              "\rtftp: f: 100%  39 KiB in 0:02  20 KiB/s          \n"},
    {.what = "nothing in place to measure: the size announced",
     .reports = {{250, 512, 30723}},
     .endAt = 1000,
     .shown = "\rtftp: f:   1%  512 B of 30 KiB  0 B/s  --:-- left"
              "\rtftp: f: 100%  30 KiB in 0:01  30 KiB/s          \n"},
    {.what = "nor a size announced: the bytes counted",
     .reports = {{250, 700, 0}},
     .endAt = 1000,
     .shown = "\rtftp: f: 700 B  0 B/s"
              "\rtftp: f: 100%  700 B in 0:01  700 B/s\n"},
    {.what = "a fetch too fast for a report: the last line alone",
     .endAt = 300,
     .placed = 5,
     .shown = "\rtftp: f: 100%  5 B in 0:00  17 B/s\n"},
    {.what = "a failure ends the open line, then names its cause",
     .reports = {{250, 512, 30723}},
     .endAt = 6000,
     .code = 11,
     .shown = "\rtftp: f:   1%  512 B of 30 KiB  0 B/s  --:-- left\n"
              "tftp: f: no answer from 127.0.0.2, or its port is unreachable (exit 11)\n"},
    {.what = "a failure before any report: its line alone",
     .endAt = 10,
     .code = 2,
     .shown = "tftp: f: the server answered error 1 (file not found) (exit 2)\n"},
    {.what = "no terminal: nothing, fetched",
     .tty = false,
     .reports = {{250, 512, 30723}, {1250, 20480, 30723}},
     .endAt = 1500,
     .placed = 30723},
    {.what = "no terminal: nothing, failed",
     .tty = false,
     .reports = {{250, 512, 30723}},
     .endAt = 1500,
     .code = 11},
};

TEST(TerminalMeter, what_a_fetch_shows) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    ScriptedClock clock;
    // Writes are appended in order, so the comparison also catches an extra redraw, a missing
    // newline or any output without a terminal.
    std::string shown;
    // Built while the clock reads 0, which is the start that the elapsed times in the last lines
    // count from.
    TerminalMeter meter(c.tty, "f", clock, [&](const std::string &text) { shown += text; });
    for (const Report &r : c.reports) {
      clock.now = r.atMs;
      meter.update(r.bytes, r.total);
    }
    // The end has its own time, because the last line's duration and average rate run up to here
    // and not to the last report.
    clock.now = c.endAt;
    if (c.code != 0) {
      meter.failed(c.code, "127.0.0.2", kNowhere);
    } else if (c.placed >= 0) {
      // Must stay alive across fetched(), which measures the file through its name; once
      // destroyed, the name leads nowhere.
      const PlacedFile file(c.placed);
      meter.fetched(file.name());
    } else {
      meter.fetched(kNowhere);
    }
    EXPECT_EQ(shown, c.shown);
  }
}

// Statuses 1 to 8 are the TFTP error code plus one. Where a status has a second origin, as 4, 5
// and 8 do, the text offers both, since the number alone cannot tell them apart. Statuses without
// a text of their own, here 9 and 0, give "failed".
TEST(TerminalMeter, each_exit_status_names_its_cause) {
  struct Cause {
    int code;
    // local matters for status 15: an existing directory such as /proc is reported as a folder,
    // any other path as one that cannot be created or written.
    const char *local, *text;
  };
  const Cause causes[] = {
      {1, kNowhere, "the server answered error 0 (not defined)"},
      {2, kNowhere, "the server answered error 1 (file not found)"},
      {3, kNowhere, "the server answered error 2 (access violation)"},
      {4, kNowhere,
       "the server answered error 3 (disk full or allocation exceeded), or the file does not fit "
       "here or within tftp.max_size"},
      {5, kNowhere,
       "the server answered error 4 (illegal TFTP operation), or its option acknowledgement was "
       "refused"},
      {6, kNowhere, "the server answered error 5 (unknown transfer ID)"},
      {7, kNowhere, "the server answered error 6 (file already exists)"},
      {8, kNowhere,
       "the server answered error 7 (no such user), or the network part could not be started "
       "unprivileged"},
      {10, kNowhere, "a socket call failed"},
      {11, kNowhere, "no answer from 10.1.2.3, or its port is unreachable"},
      {14, kNowhere, "the server sent a packet too short to be TFTP"},
      {15, kNowhere, "/proc/self/no such file cannot be created or written"},
      {15, "/proc", "/proc is a folder"},
      {16, kNowhere, "the server sent more than agreed or announced"},
      {24, kNowhere,
       "larger than secd verifies (max_file_size in /etc/handset/secd.conf, 64 MiB by default)"},
      {9, kNowhere, "failed"},
      {0, kNowhere, "failed"},
  };
  for (const Cause &c : causes) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(TerminalMeter::cause(c.code, "10.1.2.3", c.local), c.text);
  }
}

// What the fetch met, where it ended the fetch, says more than the status; a quirk it
// worked around is said as such (the program logs it).
TEST(TerminalMeter, what_the_fetch_met_names_the_server_s_fault) {
  struct Met {
    // 0 marks a note checked on its own through describe(); any other value is the exit status
    // handed to cause() along with the note.
    int code;
    // The fourth value is 1 where the fetch went on despite the quirk ("asked again", "taken") and
    // 0 where it did not. The last two are the figures the text quotes, such as 9000 and 1468 for
    // blksize. An address is held in network byte order, so htonl(0x0a010209) reads 10.1.2.9. A
    // retry drops just the option at fault when it is a known one, otherwise all options.
    tftp::Cause note;
    const char *text;
  };
  const Met cases[] = {
      {14,
       {tftp::kCauseShortOfSize, 0, 0, 0, 0, 1024, 4096},
       "the file ended at 1024 bytes, short of the 4096 the server announced (tsize)"},
      {16,
       {tftp::kCauseGrew, 0, 0, 0, 0, 1000, 0},
       "the file grew while the server sent it: more than the 1000 bytes it announced (tsize) at "
       "the start"},
      {5,
       {tftp::kCauseOackRefused, tftp::kOptWindowsize, tftp::kWhyBelowMinimum, 0, 0, 0, 1},
       "the server's option acknowledgement was refused: windowsize 0 is below its minimum 1"},
      {0,
       {tftp::kCauseOackRefused, tftp::kOptTimeout, tftp::kWhyNotANumber, 1, 0, 0, 0},
       "the server's option acknowledgement was refused: timeout is not a whole number; asked "
       "again without timeout"},
      {0,
       {tftp::kCauseOackRefused, tftp::kOptOther, tftp::kWhyNotAsked, 1, 0, 0, 0},
       "the server's option acknowledgement was refused: an option was not asked for; asked "
       "again without options"},
      // Every other reason, each with the figures it names.
      {0,
       {tftp::kCauseOackRefused, tftp::kOptNone, tftp::kWhyMalformed, 0, 0, 0, 0},
       "the server's option acknowledgement was refused: not name and value pairs"},
      {0,
       {tftp::kCauseOackRefused, tftp::kOptBlksize, tftp::kWhyAboveAsked, 0, 0, 9000, 1468},
       "the server's option acknowledgement was refused: blksize 9000 is above the 1468 asked"},
      {0,
       {tftp::kCauseOackRefused, tftp::kOptTimeout, tftp::kWhyChanged, 1, 0, 3, 1},
       "the server's option acknowledgement was refused: timeout 3 is not the 1 asked; asked "
       "again without timeout"},
      {0,
       {tftp::kCauseOackRefused, tftp::kOptTsize, tftp::kWhyRepeated, 0, 0, 0, 0},
       "the server's option acknowledgement was refused: tsize comes twice"},
      {0,
       {tftp::kCauseOackRefused, tftp::kOptNone, tftp::kWhyNoneAsked, 1, 0, 0, 0},
       "the server's option acknowledgement was refused: options answer a request without any; "
       "asked again without options"},
      {11,
       {tftp::kCauseOtherAddress, 0, 0, 0, 0, htonl(0x0a010209), 0},
       "no answer from 10.1.2.3; answers came from 10.1.2.9, not 10.1.2.3, and were refused "
       "(tftp.accept_other_address = yes takes them)"},
      {0,
       {tftp::kCauseOtherAddress, 0, 0, 1, 0, htonl(0x0a010209), 0},
       "the server answered from 10.1.2.9, not 10.1.2.3: taken, as tftp.accept_other_address "
       "allows"},
      {5,
       {tftp::kCauseRolledToOne, 0, 0, 0, 0, 0, 0},
       "the server numbered the block after 65535 as 1, not 0, within a window and without "
       "announcing the size: refused, as a lost block 0 looks the same"},
  };
  for (const Met &c : cases) {
    SCOPED_TRACE(c.text);
    // With a status, the note's text takes the place of the status's general one; status 11 still
    // opens with "no answer from" and the server's address.
    EXPECT_EQ(c.code == 0 ? TerminalMeter::describe(c.note, "10.1.2.3")
                          : TerminalMeter::cause(c.code, "10.1.2.3", kNowhere, &c.note),
              c.text);
  }
  // A note that ended nothing leaves the status's own cause.
  const tftp::Cause taken{tftp::kCauseOtherAddress, 0, 0, 1, 0, htonl(0x0a010209), 0};
  // The same kind of note did change the text for status 11 above, where its fourth value was 0.
  // Here it is 1, so the odd address was accepted and the server's own error 1 is what ended the
  // fetch.
  EXPECT_EQ(TerminalMeter::cause(2, "10.1.2.3", kNowhere, &taken),
            "the server answered error 1 (file not found)");
}

}  // namespace
