// The receiving side of one TFTP read (RFC 1350) with option negotiation (RFC 2347:
// blksize 2348, tsize and timeout 2349, windowsize 7440), free of sockets and files:
// the caller feeds it datagrams and time-outs and it answers through a Transport,
// writes through a Sink and reads the time through a Clock. That keeps every protocol
// decision testable and fuzzable without a network.
#ifndef HANDSET_TFTP_TFTP_RECEIVER_H
#define HANDSET_TFTP_TFTP_RECEIVER_H

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "path_record.h"
#include "window_pacing.h"
#include "rtt_estimator.h"
#include "tftp_wire/tftp_client_msg.h"

namespace tftp {

// Exit statuses of the transfer program; 1..8 are the server's error codes 0..7 plus one.
// The daemon reads them as the request's statuses (tftp_wire/tftp_client_msg.h): the ones
// it acts on are taken from there, so the two sides cannot drift apart.
enum Exit : int {
  kExitOk = TFTP_OK,
  kExitDiskFull = TFTP_DISK_FULL,
  kExitIllegal = 5,  // also: we refused the server's option acknowledgement twice
  kExitConfine = 8,  // also: the network part could not be started unprivileged
  kExitArgs = TFTP_BAD_REQUEST,
  kExitSocket = TFTP_TIMED_OUT_KERNEL,
  kExitTimeout = TFTP_TIMED_OUT,
  kExitShort = 14,  // also: the file ended short of the size the server announced
  kExitLocal = TFTP_WRITE_FAILED,
  kExitLong = 16,                                    // also: more data than the size announced
  kExitTooLargeToVerify = TFTP_TOO_LARGE_TO_VERIFY,  // a file for secd larger than it verifies
};

enum Opcode : uint16_t { kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5, kOack = 6 };

inline constexpr size_t kMaxBlock = 65464;  // RFC 2348 upper bound
inline constexpr size_t kMaxDatagram = kMaxBlock + 4;
// Error 5 answers to strangers per time-out period: a flood is never amplified.
inline constexpr unsigned kStrangerAnswers = 4;
// Port unreachables from the server, each after a different send of ours, that end the
// fetch: nobody listens there any more. One alone may be a server that is restarting.
inline constexpr unsigned kRefusalsToGiveUp = 3;
// The shortest wait after a port unreachable before the request goes again: the three
// refusals that end the fetch then span 150 ms at least, a restart's time.
inline constexpr int64_t kRefusedWaitMs = 50;
// Blocks of a first fetch from a lock-step server after which its round trips tell
// whether larger blocks pay (Receiver::largerBlocksPay).
inline constexpr uint64_t kProbeBlocks = 8;
// Queueing delay above the path's own round trip that marks a queue shared with others
// (LEDBAT's target, RFC 6817, scaled to an access point's fifth of a second of queue):
// above a radio's jitter, well below the queue's depth.
inline constexpr int64_t kQueueTargetMs = 50;
// The queueing delay the crowd's holds steer to once paced: a half over the mark, so that
// the queue does not run dry while the holds adjust (when handsets finish, or at random
// moments within their holds), well below its depth so that it seldom drops.
inline constexpr int64_t kHoldTargetMs = 75;
// The time-out asked of the server once the path shows a queue, a share of the silence
// allowed: long enough that a paced acknowledgement never makes it resend on its own.
inline constexpr int64_t kCrowdWaitShare = 3;

// What a fetch met that its exit status alone does not say: why it ended, or a quirk
// of the server's it worked around. Figures only: the privileged part words them, and
// no bytes of the server's choosing pass to it.
enum CauseKind : uint8_t {
  kCauseNone = 0,
  kCauseShortOfSize,   // a: bytes received, b: the size announced
  kCauseGrew,          // a: the size announced: more came (the file grew as it was sent)
  kCauseOackRefused,   // option, reason; a: the value when it was a number, b: our bound
  kCauseOtherAddress,  // a: the address that answered (network order); accepted or not
  kCauseRolledToOne,   // the block numbers rolled over to 1, not 0; accepted or not
};
enum CauseOption : uint8_t {
  kOptNone = 0,
  kOptBlksize,
  kOptTsize,
  kOptTimeout,
  kOptUtimeout,
  kOptWindowsize,
  kOptOther,  // one we never ask
};
enum CauseReason : uint8_t {
  kWhyMalformed = 0,  // not name and value pairs
  kWhyNotANumber,     // not a whole decimal number
  kWhyAboveAsked,     // more than we asked (b)
  kWhyBelowMinimum,   // below what the option allows
  kWhyNotAsked,       // an option we did not ask for
  kWhyChanged,        // a time-out other than the one we asked (b)
  kWhyRepeated,       // the same option twice
  kWhyNoneAsked,      // an acknowledgement to a request without options
};
struct Cause {
  uint8_t kind;
  uint8_t option;
  uint8_t reason;
  uint8_t accepted;  // the fetch went on: a plain request followed, or the quirk was taken
  uint32_t pad;
  uint64_t a, b;
};
static_assert(sizeof(Cause) == 24, "a fixed record, the same on both targets");

struct Options {
  unsigned blksize = 1468;     // 1500-byte MTU less IP, UDP and TFTP headers: no fragments
  unsigned windowsize = 128;   // the most blocks per acknowledgement; each fetch chooses below
  unsigned timeoutMs = 1000;   // longest wait before a retransmission; asked of the server
  unsigned retries = 5;        // the transfer gives up after (retries + 1) x timeoutMs of silence
  uint64_t maxSize = 0;        // largest file accepted, announced or as it arrives; 0: no limit
  uint64_t verifyMaxSize = 0;  // for a file secd will verify: the largest it verifies; 0: none
  // A first answer from another address than the request's is taken (with a note)
  // rather than refused as a stranger's.
  bool acceptOtherAddress = false;
  // The window asked is windowsize itself, whatever the path, and never paced (the
  // benchmark's yardstick).
  bool fixedWindow = false;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // False when the send failed for a reason that ends the transfer (errno set).
  virtual bool send(const sockaddr_in &to, const void *data, size_t len) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds.
  virtual int64_t nowMs() = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called once: when the server announces the size (so that a destination that cannot
  // be created is known before free space is weighed), else with the first data block.
  // 0, or an errno value.
  virtual int open() = 0;
  // 0, or an errno value.
  virtual int write(const void *data, size_t len) = 0;
  // Bytes the destination can still take (for an announced tsize).
  virtual uint64_t freeSpace() = 0;
  // Forgets everything written so far, so that the file can start again from its first
  // byte: false when it cannot (part of it is already out of reach).
  virtual bool rewind() { return false; }
};

class Receiver {
 public:
  enum class State { kRunning, kDone, kFailed };

  // remembered: what an earlier fetch learned of this server's path (nullptr: nothing).
  // seed: randomises the window and the resend times so that handsets fetching at once
  // do not act in step; 0 keeps both exact.
  Receiver(const Options &opts, const sockaddr_in &server, Transport &net, Sink &sink, Clock &clock,
           const PathFigures *remembered = nullptr, uint32_t seed = 0);

  // Sends the read request for remote. False (kExitArgs or kExitSocket) when it cannot.
  State start(const char *remote);
  State onDatagram(const uint8_t *data, size_t len, const sockaddr_in &from);
  // Called once the clock reaches deadlineMs(): resends, or gives up after the whole
  // silence allowed.
  State onTimeout();
  // An ICMP port unreachable from icmpFrom about a datagram we sent to sentTo. Counts only
  // from the server's address about the server's own endpoint, once per send of ours;
  // kRefusalsToGiveUp of them without progress between end the fetch with 11.
  State onRefused(const sockaddr_in &icmpFrom, const sockaddr_in &sentTo);
  // When onTimeout is due: the measured retransmission time-out after our last send or
  // the last progress, never later than the end of the silence allowed. Only progress
  // and our own resends move it.
  int64_t deadlineMs() const;

  State state() const { return state_; }
  int exitStatus() const { return exit_; }
  // Changes whenever the transfer makes progress or retransmits, and starts a new
  // period of answers to strays. Junk, duplicates and strangers never change it (nor
  // the deadline), so they cannot hold a dead transfer open.
  uint64_t epoch() const { return epoch_; }
  // The path showed a queue shared with others: the fetch paces its acknowledgements.
  bool paced() const { return crowd_; }
  // How long each acknowledgement is held back now, milliseconds.
  int64_t holdMs() const { return holdMs_; }
  // Whether the server's transfer ID is known (a final error can be sent to it).
  bool peerKnown() const { return tidKnown_; }
  const sockaddr_in &peer() const { return peer_; }
  uint64_t bytes() const { return bytes_; }
  // The size the server announced, 0 when it announced none.
  uint64_t announcedSize() const { return haveTsize_ ? tsize_ : 0; }
  const RttEstimator &rtt() const { return rtt_; }
  // What this fetch learned of the path, for the next one; window 0 when it measured
  // nothing (no answer came).
  PathFigures learned() const;
  // What the fetch met that its status does not say, oldest first (at most kMaxNotes).
  static constexpr unsigned kMaxNotes = 4;
  unsigned noteCount() const { return notes_; }
  const Cause &note(unsigned i) const { return note_[i]; }

  // Sends an error packet to the server's transfer ID (if known).
  void sendError(uint16_t code, const char *msg);

 private:
  State fail(int status);
  State sendRequest();
  State sendAck(uint16_t block);
  // A window's acknowledgement, at once or after the hold a queue asks for.
  State ackWindow(uint16_t block);
  State releaseHeld();
  void noteDelay(int64_t ms, bool lateProven = false);
  void enterCrowd();
  State restartPaced(bool silent = false);
  bool restartWanted(bool stalled = false);
  void longerSilence();
  void crowdSettings();
  int64_t holdCapMs() const;
  unsigned windowDue() const;
  State onOack(const uint8_t *p, size_t len);
  State onData(const uint8_t *p, size_t len);
  bool expectBlock(uint16_t block, uint16_t *expected);
  State onOutOfOrder(uint16_t block, uint16_t expected);
  bool withinSize(size_t payload, bool last);
  State takeBlock(uint16_t block, const uint8_t *data, size_t payload, bool last);
  State onError(const uint8_t *p, size_t len);
  State fallBackToMtu();
  unsigned largerBlocksPay() const;
  State askLargerBlocks(unsigned blksize);
  State refuseOack(uint8_t option, uint8_t reason, uint64_t value = 0, uint64_t bound = 0);
  void addNote(const Cause &c);
  State openSink();
  State answerStranger(const uint8_t *p, size_t len, const sockaddr_in &from);
  // The transfer taken so far is over: it and its duplicates are strangers from now on.
  void dropPeer();
  void rememberOld(const sockaddr_in &tid);
  bool isOld(const sockaddr_in &from) const;
  bool answersEarlierRequest(const uint8_t *p, size_t len) const;
  void nextEpoch();
  // The finer time-out asked of servers that take one, in microseconds.
  unsigned long serverUtimeoutUs() const { return serverWait_ * 1000ul; }
  // The time-out asked once paced: a share of the silence the settings allow.
  int64_t crowdWaitMs() const {
    return (static_cast<int64_t>(opts_.retries) + 1) * std::max(opts_.timeoutMs, 1u) /
           kCrowdWaitShare;
  }
  void progressed();
  void asked(bool fresh);
  // An acknowledgement that starts the server's next window; fresh: not a repeat, so the
  // window's arrival times a sample.
  void windowAsked(bool fresh);
  void windowEnded();
  int64_t jitterMs(int64_t rto);
  uint32_t random();
  bool sendTo(const sockaddr_in &to, const void *data, size_t len);

  Options opts_;
  sockaddr_in server_;  // where requests go (port 69 or the configured one)
  sockaddr_in peer_{};  // the server's transfer ID, once known
  Transport &net_;
  Sink &sink_;
  Clock &clock_;
  RttEstimator rtt_;        // our acknowledgement to the next block
  RttEstimator windowRtt_;  // our acknowledgement to the last block of the window
  PathFigures remembered_{};
  uint32_t rnd_;
  int64_t jitter_ = 0;  // added to this wait, 0 .. a quarter of it
  unsigned windowAsk_ = 1;
  unsigned windowBase_ = 1;     // windowAsk_ before its random lowering
  unsigned serverWait_ = 1000;  // ms
  int64_t windowFrom_ = 0;      // the acknowledgement that began the window in flight
  bool windowOpen_ = false;     // ... and its blocks are still due
  bool windowFresh_ = false;    // ... and it was not a repeat
  unsigned refusals_ = 0;       // port unreachables since the last progress
  uint64_t refusedEpoch_ = ~0ull;
  bool timedOut_ = false;       // a time-out since the last progress
  int64_t spuriousFrom_ = -1;   // the exchange a time-out repeated, while it may be spurious
  int64_t spuriousDelay_ = -1;  // ... how long its answer took, once one came
  uint64_t lost_ = 0;           // blocks lost, as far as gaps and time-outs tell
  uint64_t blocks_ = 0;         // blocks received in order
  int64_t minRttMs_ = -1;
  int64_t firstDataAt_ = -1, lastDataAt_ = 0;
  bool sampledHere_ = false;  // a round trip of this fetch was measured
  int64_t giveUpMs_;          // the silence allowed: (retries + 1) x timeoutMs
  int64_t silentSince_ = 0;   // the last progress (or the request)
  int64_t timerFrom_ = 0;     // the last progress or send of ours that restarts the timer
  int64_t askedAt_ = 0;       // our last request or acknowledgement
  bool awaiting_ = false;     // ... and no progress since
  bool askedOnce_ = false;    // ... and it was not a resend, so its answer is a sample

  char remote_[512] = {};
  bool askOptions_ = true;
  bool retriedWithoutOptions_ = false;
  // The options a refused acknowledgement got wrong are not asked again.
  bool askBlksize_ = true, askTsize_ = true, askTimeouts_ = true, askWindow_ = true;
  bool retriedAfterRefusal_ = false;
  // The server's transfers that answered an earlier request of this fetch (the one taken,
  // and a duplicate request's): strangers, whatever they still send. The latest ones.
  static constexpr unsigned kOldPeers = 16;
  sockaddr_in oldPeer_[kOldPeers] = {};
  unsigned oldPeers_ = 0;  // ever recorded; the slot is this modulo kOldPeers
  // What a request asked: options as bits 1 << CauseOption, and their values.
  struct Asked {
    unsigned options, blksize, window, timeoutSec;
    unsigned long utimeoutUs;
  };
  static bool fits(const Asked &a, const uint8_t *p, size_t len);
  static constexpr unsigned kEarlierRequests = 8;
  Asked asked_{};  // the latest request
  Asked earlier_[kEarlierRequests] = {};
  unsigned requests_ = 0;      // sent; the earlier ones' slot is their number modulo the size
  unsigned blkAsk_ = 512;      // the block size this request asks
  bool fellBack_ = false;      // blocks past the MTU never came: asked again at its size
  bool grown_ = false;         // asked again in larger blocks after the first few
  unsigned bigStalls_ = 0;     // time-outs with no block since the big blocks were agreed
  bool rolledToOne_ = false;   // the server numbers the block after 65535 as 1
  bool oneAfterWrap_ = false;  // ... block 1 came once where 0 was due
  bool rolledToZero_ = false;  // block 0 followed 65535: a later 1 there is a loss
  bool foreignNoted_ = false;
  Cause note_[kMaxNotes] = {};
  unsigned notes_ = 0;
  int64_t refusedWaitMs_ = -1;  // after a port unreachable: the next resend's wait
  int64_t refusedAt_ = 0;
  bool tidKnown_ = false;
  bool opened_ = false;   // the sink is open
  bool gotData_ = false;  // a data block in order has arrived
  bool reacked_ = false;  // one answer to a gap or duplicate per stall
  bool haveTsize_ = false;
  uint64_t tsize_ = 0;      // the size the server announced
  unsigned strangers_ = 0;  // error 5 answers since the last progress or time-out
  unsigned blksize_ = 512;
  unsigned window_ = 1;
  unsigned timeoutSec_ = 1;
  uint16_t lastBlock_ = 0;  // last block received in order
  unsigned sinceAck_ = 0;   // blocks in order since the last window ended
  uint16_t acked_ = 0;      // the block our last acknowledgement named
  uint64_t bytes_ = 0;
  uint64_t epoch_ = 0;
  State state_ = State::kRunning;
  int exit_ = kExitOk;

  // Pacing on queueing delay: the last delay from a send of ours to the first datagram
  // after it, the hold before each acknowledgement, and the one being held.
  bool crowd_ = false;
  bool restartedPaced_ = false;
  bool longSilence_ = false;
  bool tookNoWindow_ = false;
  unsigned stalls_ = 0;            // time-outs in a row since the last progress
  bool heard_ = false;             // ... and a datagram from the server's transfer since
  bool heardLately_ = false;       // ... and since our last time-out
  unsigned serverTimerMs_ = 1000;  // the server's own time-out, as it acknowledged it
  uint16_t lateBlock_ = 0;         // a block that came as late as that time-out
  int64_t lateDelayMs_ = -1;       // ... how late, until its repeat or the next block
  unsigned lateRepeats_ = 0;       // late blocks repeated, in a row
  unsigned cameSinceAsk_ = 0;      // data datagrams since our last send
  unsigned lostWindows_ = 0;       // time-outs in a row after most of a window never came
  unsigned capHits_ = 0;           // delays in a row that wanted a hold past its bound
  int64_t holdMs_ = 0;
  int64_t lastDelayMs_ = 0;
  bool answerDue_ = false;  // a send of ours whose first answer has not come
  bool holding_ = false;
  int64_t holdUntil_ = 0;
  uint16_t heldBlock_ = 0;
  bool heldRequest_ = false;

  uint8_t last_[600] = {};  // the request, for retransmission
  size_t lastLen_ = 0;
};

}  // namespace tftp

#endif
