// What tftpfetch shows while it waits, one look at the progress file at a time, on a
// scripted clock. The line's format is the progress meter's.
#include "fetch_watch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tftp::Progress;
using tftpc::FetchWatch;

// Ours() puts this path in its looks and the test gives it to the watch, so they match; a row with
// a placed file uses that file's name instead.
constexpr const char *kLocal = "/tmp/cfg.xml";
// Names the path Theirs() carries, so the two must change together.
const std::string kBusy =
    "tftpfetch: the fetch daemon is busy with another request (/tmp/first.xml); waiting\n";

// One look: what the progress file held then (none: no transfer), and what is shown.
struct Look {
  int64_t atMs;
  std::optional<Progress> progress;
  std::string shown;
};
// The fixed total of 1500 sets the percentages in the table: 100 * 100 / 1500 is cut to 6, and 400
// bytes give 26. 1500 bytes read as 1 KiB, rounded to whole KiB.
Look Ours(int64_t atMs, uint64_t bytes, std::string shown) {
  return {atMs, Progress{bytes, 1500, kLocal}, std::move(shown)};
}
Look Theirs(int64_t atMs, std::string shown) {
  return {atMs, Progress{700, 1500, "/tmp/first.xml"}, std::move(shown)};
}
Look None(int64_t atMs, std::string shown) {
  return {atMs, std::nullopt, std::move(shown)};
}

// The defaults let a row state only what sets it apart. Designated initializers must follow
// declaration order, so moving a field here means reordering the rows.
struct Row {
  const char *what;
  bool secure = false;
  std::vector<Look> looks = {};  // the fetch was asked at 0
  enum End { kFetched, kFailed, kStopped } end = kFetched;
  // The time given to end(), from which the last rate follows: 1500 bytes at 550 ms are 2727 B/s,
  // shown as 3 KiB/s, and 550 ms rounds to 0:01. stopped() takes no time.
  int64_t endAt = 0;
  std::string ended = {};  // the last text
  off_t placed = -1;       // the size of the file at LOCAL; -1: a name with nothing there
};

const std::string kStopped =
    "tftpfetch: stopped waiting; the fetch daemon completes the fetch it started\n";

// Several times sit on an edge. A redraw comes at 400, 250 ms after the one at 150, while 350 is
// too early. In signed rows, growth seen at 1549 and an end at 3048 are 1499 ms apart and count as
// still moving; 50 and 1550 are 1500 ms apart and count as timed out. Blanks cover a longer line
// before: 61 characters, then 48, need 13.
const Row kRows[] = {
    {.what = "another request ahead: said once, at once; ours drawn four times a second",
     .looks = {Theirs(50, kBusy), Theirs(100, ""),
               Ours(150, 100, "\rtftpfetch: cfg.xml:   6%  100 B of 1 KiB  0 B/s  --:-- left"),
               Ours(200, 200, ""), Ours(350, 300, ""),
               Ours(400, 400, "\rtftpfetch: cfg.xml:  26%  400 B of 1 KiB  1 KiB/s  --:-- left"),
               Theirs(450, ""), None(500, "")},
     .endAt = 550,
     .ended = "\rtftpfetch: cfg.xml: 100%  1 KiB in 0:01  3 KiB/s" + std::string(13, ' ') + "\n"},
    {.what = "another request after ours began: its line ended first",
     .looks = {Ours(50, 100, "\rtftpfetch: cfg.xml:   6%  100 B of 1 KiB  0 B/s  --:-- left"),
               Theirs(100, "\n" + kBusy)},
     .end = Row::kFailed,
     .endAt = 200,
     .ended = ""},
    {.what = "signed: a transfer that ends while still moving is with secd; then verified",
     .secure = true,
     .looks = {Ours(50, 100, "\rtftpfetch: cfg.xml:   6%  100 B of 1 KiB  0 B/s  --:-- left"),
               Ours(1549, 1500, "\rtftpfetch: cfg.xml: 100%  1 KiB of 1 KiB  934 B/s  0:00 left"),
               None(3048, "\rtftpfetch: cfg.xml: 100%  1 KiB in 0:03  492 B/s; secd verifies it"),
               None(3100, "")},
     .endAt = 4000,
     .ended = "\rtftpfetch: cfg.xml: 100%  1 KiB in 0:04  375 B/s; verified" + std::string(8, ' ') +
              "\n"},
    {.what = "signed: one that ended after 1.5 s without progress timed out: nothing said",
     .secure = true,
     .looks = {Ours(50, 100, "\rtftpfetch: cfg.xml:   6%  100 B of 1 KiB  0 B/s  --:-- left"),
               Ours(1549, 100, "\rtftpfetch: cfg.xml:   6%  100 B of 1 KiB  0 B/s  --:-- left"),
               None(1550, "")},
     .end = Row::kFailed,
     .endAt = 1600,
     .ended = "\n"},
    {.what =
         "signed: a transfer after 'secd verifies it' is the next server's, on a line of its own",
     .secure = true,
     .looks = {Ours(50, 1500, "\rtftpfetch: cfg.xml: 100%  1 KiB of 1 KiB  0 B/s  --:-- left"),
               None(100, "\rtftpfetch: cfg.xml: 100%  1 KiB in 0:00  15 KiB/s; secd verifies it"),
               Ours(150, 100, "\n"),
               Ours(300, 200, "\rtftpfetch: cfg.xml:  13%  200 B of 1 KiB  0 B/s  --:-- left")},
     .endAt = 400,
     .ended = "\rtftpfetch: cfg.xml: 100%  1 KiB in 0:00  4 KiB/s; verified \n"},
    {.what = "plain: the end of a transfer says nothing; the call's answer comes next",
     .looks = {Ours(50, 1500, "\rtftpfetch: cfg.xml: 100%  1 KiB of 1 KiB  0 B/s  --:-- left"),
               None(100, "")},
     .end = Row::kFailed,
     .endAt = 200,
     .ended = "\n"},
    {.what = "a transfer too fast to be seen: the size of the file in place",
     .looks = {None(50, "")},
     .endAt = 300,
     .ended = "\rtftpfetch: cfg.xml: 100%  700 B in 0:00  2 KiB/s\n",
     .placed = 700},
    {.what = "given up while drawing: the line ended, then what becomes of the fetch",
     .looks = {Ours(50, 100, "\rtftpfetch: cfg.xml:   6%  100 B of 1 KiB  0 B/s  --:-- left")},
     .end = Row::kStopped,
     .ended = "\n" + kStopped},
    {.what = "given up while another request is served",
     .looks = {Theirs(50, kBusy)},
     .end = Row::kStopped,
     .ended = kStopped},
};

// A file of size bytes at the returned name, in memory (a test writes nothing).
class PlacedFile {
 public:
  // ftruncate alone gives the file its size. The checks are EXPECT because a failed ASSERT returns
  // from the function, which a constructor does not allow.
  explicit PlacedFile(off_t size) : fd_(memfd_create("fetched", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(ftruncate(fd_, size), 0);
  }
  ~PlacedFile() { close(fd_); }
  // Leads to the memfd only within this process and while the object lives.
  std::string name() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

TEST(FetchWatch, what_the_wait_shows) {
  for (const Row &r : kRows) {
    SCOPED_TRACE(r.what);
    // Declared before the watch so that the descriptor outlives it. emplace builds the object in
    // place; a copied temporary would close the shared descriptor when destroyed.
    std::optional<PlacedFile> placed;
    if (r.placed >= 0) placed.emplace(r.placed);
    // LOCAL is the name the transfer's progress is under, or the file in place.
    FetchWatch watch("cfg.xml", placed ? placed->name() : kLocal, r.secure, 0);
    for (const Look &l : r.looks) {
      SCOPED_TRACE(l.atMs);
      // No progress goes in as a null pointer. One watch takes all looks of a row, so their order
      // matters.
      EXPECT_EQ(watch.step(l.atMs, l.progress ? &*l.progress : nullptr), l.shown);
    }
    switch (r.end) {
      case Row::kFetched:
        EXPECT_EQ(watch.end(r.endAt, true), r.ended);
        break;
      case Row::kFailed:
        EXPECT_EQ(watch.end(r.endAt, false), r.ended);
        break;
      case Row::kStopped:
        EXPECT_EQ(watch.stopped(), r.ended);
        break;
    }
  }
}

TEST(FetchWatch, ours_is_local_or_its_staging_file) {
  struct Case {
    const char *theirs;
    bool ours;
  };
  // The refused names each miss one condition: nothing after the last dot in /tmp/.tftpd./f, a
  // level too deep in /tmp/.tftpd.a/b/f, a folder not beside LOCAL under /var, and a mere shared
  // beginning in cfg.xml.part.
  const Case cases[] = {
      {"/tmp/cfg.xml", true},
      // A signed fetch's staging file, in its private folder beside LOCAL.
      {"/tmp/.tftpd.a1B2c3/f", true},
      {"/tmp/.tftpd.a1B2c3/g", false},
      {"/tmp/.tftpd./f", false},
      {"/tmp/.tftpd.a/b/f", false},
      {"/var/.tftpd.a1B2c3/f", false},
      {"/tmp/cfg.xml.part", false},
      {"/tmp/first.xml", false},
  };
  for (const Case &c : cases) EXPECT_EQ(FetchWatch::isOurs(c.theirs, kLocal), c.ours) << c.theirs;
}

}  // namespace
