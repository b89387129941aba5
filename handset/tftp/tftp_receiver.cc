#include "tftp_receiver.h"

#include <errno.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tftp {

namespace {

uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

bool sameEndpoint(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Appends "name\0value\0"; false when it does not fit.
bool putOption(uint8_t *buf, size_t size, size_t *len, const char *name, unsigned long value) {
  char v[24];
  snprintf(v, sizeof v, "%lu", value);
  const size_t n = strlen(name) + 1, m = strlen(v) + 1;
  if (*len + n + m > size) return false;
  memcpy(buf + *len, name, n);
  memcpy(buf + *len + n, v, m);
  *len += n + m;
  return true;
}

// A decimal option value, whole and without sign.
bool parseValue(const char *s, unsigned long long *out) {
  if (*s < '0' || *s > '9') return false;
  errno = 0;
  char *end = nullptr;
  *out = strtoull(s, &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

Receiver::Receiver(const Options &opts, const sockaddr_in &server, Transport &net, Sink &sink,
                   Clock &clock, const PathFigures *remembered, uint32_t seed)
    : opts_(opts),
      server_(server),
      net_(net),
      sink_(sink),
      clock_(clock),
      rtt_(opts.timeoutMs),
      windowRtt_(opts.timeoutMs),
      rnd_(seed),
      giveUpMs_((static_cast<int64_t>(opts.retries) + 1) * std::max(opts.timeoutMs, 1u)) {
  if (opts_.blksize < 8 || opts_.blksize > kMaxBlock) opts_.blksize = 512;
  if (opts_.windowsize < 1) opts_.windowsize = 1;
  if (remembered != nullptr && remembered->window != 0) remembered_ = *remembered;
  blkAsk_ = opts_.fixedWindow ? opts_.blksize : chooseBlksize(opts_.blksize, remembered_);
  if (opts_.windowsize > 65535) opts_.windowsize = 65535;
  windowBase_ =
      opts_.fixedWindow ? opts_.windowsize : chooseWindow(opts_.windowsize, remembered_, 0);
  windowAsk_ =
      opts_.fixedWindow ? opts_.windowsize : chooseWindow(opts_.windowsize, remembered_, random());
  if (remembered_.window != 0) {
    // The first exchange waits about a round trip. The window's own estimate waits for
    // this fetch's first window: the rate remembered is the last fetch's average, losses
    // and all, and a window's time from it would hold every early stall far too long.
    rtt_.remember(remembered_.srttUs, remembered_.rttvarUs);
  }
  // A lock-step server's rate is its round trip's: no window to pass the path.
  const unsigned expected = (remembered_.flags & kPathLockStep) != 0 ? 0 : windowAsk_;
  serverWait_ = std::max(
      serverWaitMs(remembered_, expected, opts_.blksize, giveUpMs_, std::max(opts_.timeoutMs, 1u)),
      10u);
  timeoutSec_ = std::clamp((serverWait_ + 999) / 1000, 1u, 255u);
}

uint32_t Receiver::random() {
  if (rnd_ == 0) return 0;
  rnd_ ^= rnd_ << 13;
  rnd_ ^= rnd_ >> 17;
  rnd_ ^= rnd_ << 5;
  return rnd_;
}

// Up to a quarter more on a wait: handsets that lost their blocks in the same burst do
// not all ask again at the same moment.
int64_t Receiver::jitterMs(int64_t rto) {
  return static_cast<int64_t>(random() % 256) * rto / 1024;
}

void Receiver::nextEpoch() {
  ++epoch_;
  reacked_ = false;
  strangers_ = 0;
}

// The answer we waited for: its round trip is a sample unless we had asked twice.
void Receiver::progressed() {
  const int64_t now = clock_.nowMs();
  if (awaiting_ && askedOnce_) {
    rtt_.sample(now - askedAt_);
    minRttMs_ = minRttMs_ < 0 ? now - askedAt_ : std::min(minRttMs_, now - askedAt_);
    sampledHere_ = true;
  }
  // The first answer after a time-out: if it turns out to have been on its way all along,
  // this is how long it took.
  if (spuriousFrom_ >= 0 && spuriousDelay_ < 0) spuriousDelay_ = now - spuriousFrom_;
  awaiting_ = false;
  silentSince_ = timerFrom_ = now;
  stalls_ = 0;
  heard_ = heardLately_ = false;
  jitter_ = 0;
  refusals_ = 0;
  refusedWaitMs_ = -1;
  timedOut_ = false;
}

void Receiver::windowAsked(bool fresh) {
  windowFrom_ = clock_.nowMs();
  windowOpen_ = true;
  windowFresh_ = fresh;
}

// The window's last block is here: how long the whole window took is a sample, unless
// the acknowledgement that began it was a repeat.
void Receiver::windowEnded() {
  if (windowOpen_ && windowFresh_) windowRtt_.sample(clock_.nowMs() - windowFrom_);
  windowOpen_ = false;
}

void Receiver::asked(bool fresh) {
  askedAt_ = clock_.nowMs();
  askedOnce_ = fresh;
  awaiting_ = true;
  answerDue_ = true;
  cameSinceAsk_ = 0;
}

// The first datagram after a send of ours took at least ms to come. Against the least
// round trip of this fetch that is the queueing delay on the path (LEDBAT, RFC 6817,
// without timestamps: a lower bound, since it may answer an earlier send): above the
// target the path is shared with a queue, and each acknowledgement is held back a little
// longer; below it a little shorter, so that the fleet's sum settles at the link's rate
// with the queue short. A loss alone never counts: only delay does.
void Receiver::noteDelay(int64_t ms, bool lateProven) {
  answerDue_ = false;
  if (!lateProven) lateDelayMs_ = -1;
  if (opts_.fixedWindow || minRttMs_ < 0) return;
  // A server resends on its own time-out too: a block after that long may be its
  // resend, answering none of our sends. Unless the original follows it (lateBlock_).
  if (tidKnown_ && gotData_ && ms >= serverTimerMs_ && !lateProven) {
    lateBlock_ = static_cast<uint16_t>(lastBlock_ + 1);
    lateDelayMs_ = ms;
    return;
  }
  if (!lateProven) lateRepeats_ = 0;
  lastDelayMs_ = ms;
  const int64_t q = ms - minRttMs_;
  // The first queue seen: a hold of twice its delay at once, the crowd's start having
  // filled it in a round trip.
  if (q > kQueueTargetMs && (!crowd_ || holdMs_ == 0)) {
    enterCrowd();
    holdMs_ = std::max(holdMs_, 2 * q);
    capHits_ = holdMs_ >= holdCapMs() ? capHits_ + 1 : 0;
    holdMs_ = std::min(holdMs_, holdCapMs());
    return;
  }
  if (!crowd_) return;
  // Then steered to a queue of kHoldTargetMs. Every handset behind the queue sees the same
  // delay, so the steps are what makes the crowd fair: above the target each hold grows
  // by the excess, the same for all (the shortest holds, the fastest, slow down the
  // most); below it each shrinks by a tenth per target of shortfall weighted by the hold
  // over half a second, a quarter at most (the longest, the slowest, speed up the most).
  // Steps proportional to the hold alone kept the spread the crowd's start gave them: the
  // last files came long after the first, behind a link the few left could not fill.
  const int64_t off = q - kHoldTargetMs;
  int64_t step = off;
  if (off < 0) {
    step = holdMs_ * off / (10 * kHoldTargetMs) * holdMs_ / 500;
    step = std::max<int64_t>(step, -holdMs_ / 4);
  }
  // No queue at all: the link has room now (the crowd thinned), the hold goes; the next
  // queue seen starts it afresh at twice its delay. Halved, the last few handsets of a
  // crowd left the link idle for exchanges on end.
  if (q < kHoldTargetMs / 4) step = -holdMs_;
  holdMs_ += step;
  capHits_ = holdMs_ >= holdCapMs() ? capHits_ + 1 : 0;
  holdMs_ = std::clamp<int64_t>(holdMs_, 0, holdCapMs());
}

// The longest hold the server's own time-out leaves room for: it runs from its send, so
// the block's way here and our acknowledgement's back come out of it too. A hold above it
// could never be used, and one remembered there would come down too slowly once the
// crowd thins.
int64_t Receiver::holdCapMs() const {
  const int64_t margin = std::max<int64_t>(serverWait_ / 8, 20);
  return std::max<int64_t>(
      static_cast<int64_t>(serverWait_) - margin - std::max<int64_t>(minRttMs_, 0), 0);
}

// A queue seen in the delay: paced from now on, the hold starting at the target.
void Receiver::enterCrowd() {
  crowd_ = true;
  holdMs_ = std::max<int64_t>(holdMs_, kQueueTargetMs);
  longerSilence();
}

// Paced, and the server is there (it answered): its resends of a block the queue dropped
// come far apart, so the silence allowed grows to twice the settings' or eight times the
// time-out asked, whichever is more (three resends fit, at 1, 3 and 7 times it). A
// server that is gone is still left after the silence the settings say.
void Receiver::longerSilence() {
  if (crowd_ && !longSilence_) {
    longSilence_ = true;
    giveUpMs_ = std::max(2 * giveUpMs_, 8 * crowdWaitMs());
  }
}

// Once queued: no window (each block's acknowledgement is the pace), blocks at the MTU's
// size, and a server time-out long enough for the hold.
void Receiver::crowdSettings() {
  windowAsk_ = 1;  // windowBase_ stays: the record keeps the choice for a fetch alone
  blkAsk_ = opts_.blksize;
  serverWait_ = static_cast<unsigned>(std::clamp<int64_t>(crowdWaitMs(), serverWait_, 255000));
  timeoutSec_ = std::clamp((serverWait_ + 999) / 1000, 1u, 255u);
}

// The path is queued and this transfer was asked for a window or a short server
// time-out, or its block was lost in the queue: error 0 to it and the file asked again,
// paced (what came was taken back); the request itself after a random part of the hold
// or of a quarter of the server's time-out, so that the crowd's requests come spread out.
Receiver::State Receiver::restartPaced(bool silent) {
  const int64_t silentSince = silentSince_;
  restartedPaced_ = true;
  // A server that took no window when asked one is lock-step, whatever is asked next.
  if (tidKnown_ && window_ <= 1 && windowAsk_ > 1) tookNoWindow_ = true;
  sendError(0, "Asked again, paced: the path is queued");
  dropPeer();
  gotData_ = false;
  lastBlock_ = acked_ = 0;
  blocks_ = bytes_ = 0;
  sinceAck_ = 0;
  windowOpen_ = false;
  rolledToOne_ = oneAfterWrap_ = rolledToZero_ = false;
  firstDataAt_ = -1;
  bigStalls_ = 0;
  window_ = 1;
  blksize_ = 512;
  crowdSettings();
  progressed();
  // Asked again for silence: the silence goes on, so a server that is gone is still left
  // when the settings say.
  if (silent) silentSince_ = silentSince;
  heldRequest_ = true;
  holding_ = true;
  holdUntil_ = clock_.nowMs() + static_cast<int64_t>(random() % 1024) *
                                    std::max<int64_t>(holdMs_, serverWait_ / 4) / 1024;
  return state_;
}

// Paced now (or stalled), but this transfer has a window or a server time-out too short
// for holds: asked again, once, while what came is few blocks that can be taken back.
bool Receiver::restartWanted(bool stalled) {
  // A lock-step transfer holds within its server's time-out as long as that is enough:
  // asked again only once the hold wanted reached it three exchanges in a row.
  const bool needed = window_ > 1 || (serverWait_ < crowdWaitMs() && (stalled || capHits_ >= 2));
  return (crowd_ || stalled) && needed && !restartedPaced_ && !opts_.fixedWindow && blocks_ <= 16 &&
         (bytes_ == 0 || sink_.rewind());
}

// An acknowledgement that starts the server's next window (or block): held back by the
// hold while the path is queued, never so long that the server's own time-out, running
// since it sent, would resend.
Receiver::State Receiver::ackWindow(uint16_t block) {
  if (crowd_ && holdMs_ > 0) {
    int64_t h = holdMs_ - holdMs_ / 4 + static_cast<int64_t>(random() % 512) * holdMs_ / 1024;
    h = std::min(h, holdCapMs() + minRttMs_ - lastDelayMs_);
    if (h > 0) {
      holding_ = true;
      heldRequest_ = false;
      heldBlock_ = block;
      holdUntil_ = clock_.nowMs() + h;
      return state_;
    }
  }
  asked(true);
  windowAsked(true);
  return sendAck(block);
}

Receiver::State Receiver::releaseHeld() {
  holding_ = false;
  timerFrom_ = clock_.nowMs();
  if (heldRequest_) {
    heldRequest_ = false;
    return sendRequest();
  }
  asked(true);
  windowAsked(true);
  return sendAck(heldBlock_);
}

// The measured time-out after the last progress or resend; while a window is in flight,
// not before the window's own time-out either: in a queue shared with other handsets the
// blocks of a window come spread out, and a block only waiting there must not be asked
// for again. Never longer than tftp.timeout_ms, nor past the silence allowed.
int64_t Receiver::deadlineMs() const {
  if (holding_) return holdUntil_;
  const int64_t most = rtt_.maxMs();
  int64_t due = timerFrom_ + std::min(rtt_.rtoMs() + jitter_, most);
  if (windowOpen_ && window_ > 1 && windowRtt_.sampled())
    due = std::min(std::max(due, windowFrom_ + windowRtt_.rtoMs()), timerFrom_ + most);
  if (refusedWaitMs_ >= 0) due = std::min(due, refusedAt_ + refusedWaitMs_);
  return std::min(due, silentSince_ + giveUpMs_);
}

PathFigures Receiver::learned() const {
  PathFigures f{};
  if (!sampledHere_) return f;
  f.srttUs = static_cast<uint32_t>(std::max<int64_t>(rtt_.srttUs(), 1));
  f.rttvarUs = static_cast<uint32_t>(rtt_.rttvarUs());
  // A clock in whole milliseconds: a round trip below one counts as one.
  f.minRttUs = static_cast<uint32_t>(std::max<int64_t>(minRttMs_, 1) * 1000);
  f.blocks = static_cast<uint32_t>(std::min<uint64_t>(blocks_, UINT32_MAX));
  // Per block of the MTU's size, whatever the size this fetch used: a block of k
  // fragments is lost k times as often, and the next fetch chooses its fragments from
  // this figure (chooseBlksize), so the loss of one of them must not count as k.
  const uint64_t fragments = gotData_ && blksize_ > opts_.blksize
                                 ? (blksize_ + 12 + opts_.blksize + 11) / (opts_.blksize + 12)
                                 : 1;
  f.lossPpm = static_cast<uint32_t>(
      std::min<uint64_t>(lost_ * 1000000 / std::max<uint64_t>(blocks_, 1) / fragments, 1000000));
  // The choice before its random lowering; a server that took less, what it took; one
  // that took no window gets the same question next time.
  f.window = window_ == windowAsk_ || window_ <= 1 ? windowBase_ : window_;
  if (window_ <= 1 && (windowAsk_ > 1 || tookNoWindow_)) f.flags |= kPathLockStep;
  // Whether blocks past the MTU arrive is the path's, for as long as the record lasts.
  if (fellBack_ || (remembered_.flags & kPathNoFragments) != 0)
    f.flags |= kPathNoFragments;
  else if (gotData_ && blksize_ > opts_.blksize)
    f.flags |= kPathBigBlocks;
  if (blocks_ < 4ull * f.window) {
    f.flags |= kPathLimited;
    if (remembered_.window != 0) f.window = remembered_.window;
  }
  if (firstDataAt_ >= 0 && lastDataAt_ > firstDataAt_)
    f.rateBps = static_cast<uint32_t>(std::min<uint64_t>(
        bytes_ * 1000 / static_cast<uint64_t>(lastDataAt_ - firstDataAt_), UINT32_MAX));
  else if (remembered_.window != 0)
    f.rateBps = remembered_.rateBps;
  return f;
}

Receiver::State Receiver::fail(int status) {
  exit_ = status;
  state_ = State::kFailed;
  return state_;
}

bool Receiver::sendTo(const sockaddr_in &to, const void *data, size_t len) {
  return net_.send(to, data, len);
}

void Receiver::sendError(uint16_t code, const char *msg) {
  if (!tidKnown_) return;
  uint8_t pkt[128];
  put16(pkt, kError);
  put16(pkt + 2, code);
  const size_t n = strnlen(msg, sizeof pkt - 5);
  memcpy(pkt + 4, msg, n);
  pkt[4 + n] = 0;
  sendTo(peer_, pkt, 5 + n);
}

Receiver::State Receiver::start(const char *remote) {
  const size_t n = strlen(remote);
  if (n == 0 || n >= sizeof remote_ - 100) return fail(kExitArgs);
  memcpy(remote_, remote, n + 1);
  return sendRequest();
}

Receiver::State Receiver::sendRequest() {
  size_t len = 2;
  put16(last_, kRrq);
  const size_t n = strlen(remote_) + 1;
  memcpy(last_ + len, remote_, n);
  len += n;
  memcpy(last_ + len, "octet", 6);
  len += 6;
  if (requests_ > 0) earlier_[(requests_ - 1) % kEarlierRequests] = asked_;
  ++requests_;
  asked_ = Asked{0, blkAsk_, windowAsk_, timeoutSec_, serverUtimeoutUs()};
  if (askOptions_) {
    const size_t plain = len;
    const auto ask = [&](uint8_t option, const char *name, unsigned long value) {
      if (putOption(last_, sizeof last_, &len, name, value)) asked_.options |= 1u << option;
    };
    if (askBlksize_ && blkAsk_ != 512) ask(kOptBlksize, "blksize", blkAsk_);
    // tsize lets a file too large for the destination end early, and one that ends
    // short of it fail.
    if (askTsize_) ask(kOptTsize, "tsize", 0);
    if (askTimeouts_) {
      ask(kOptTimeout, "timeout", timeoutSec_);
      // A server that takes a finer time-out (microseconds, tftpd-hpa) gets one that fits
      // the path as remembered: a lock-step server ignores our repeated acknowledgement
      // and resends a lost block only on its own time-out, and a shorter one than the
      // path's would resend blocks that are only queued.
      ask(kOptUtimeout, "utimeout", serverUtimeoutUs());
    }
    if (askWindow_ && windowAsk_ > 1) ask(kOptWindowsize, "windowsize", windowAsk_);
    askOptions_ = len > plain;
  }
  lastLen_ = len;
  nextEpoch();
  silentSince_ = timerFrom_ = clock_.nowMs();
  asked(true);
  if (!sendTo(server_, last_, lastLen_)) return fail(kExitSocket);
  return state_;
}

Receiver::State Receiver::sendAck(uint16_t block) {
  uint8_t pkt[4];
  put16(pkt, kAck);
  put16(pkt + 2, block);
  acked_ = block;
  if (!sendTo(peer_, pkt, sizeof pkt)) return fail(kExitSocket);
  return state_;
}

Receiver::State Receiver::onTimeout() {
  if (state_ != State::kRunning) return state_;
  const int64_t now = clock_.nowMs();
  if (holding_) return now >= holdUntil_ ? releaseHeld() : state_;
  if (now - silentSince_ >= giveUpMs_) return fail(kExitTimeout);
  // Nothing at all from the server since the last progress (a flood of repeats is a
  // server that is there), and its time-out longer than a queue's target:
  // a lock-step server resent the block due on its own time-out, twice, and none came: on
  // a radio that is two losses in a row, rare; behind a full queue the rule. Asked again
  // with a time-out long enough that it waits for us, spread over that time-out, while
  // what came is few blocks that can be taken back. Once paced, after four of its
  // time-outs (its next resend comes only after seven, and a new transfer sends its
  // first block as soon as it is asked): its first resend comes a time-out after a hold
  // that may be most of one, and asked again after two, that resend was often still
  // queued, the blocks that had come sent twice across the crowded link.
  // A repeat of a block we have, queued since before our last time-out, is no sign of
  // the server now: nothing heard since that time-out counts, not since the progress.
  if (tidKnown_ && window_ <= 1 && !opts_.fixedWindow && blocks_ <= 16 && !heardLately_ &&
      serverWait_ > kQueueTargetMs && (restartedPaced_ || serverWait_ < crowdWaitMs()) &&
      now - silentSince_ > (restartedPaced_ ? 4 : 3) * int64_t{serverWait_} + rtt_.rtoMs() &&
      (bytes_ == 0 || sink_.rewind())) {
    crowd_ = true;  // a hold only once a delay is seen
    return restartPaced(true);
  }
  // A windowed server sends its window again on each of our acknowledgements: three of
  // them in a row with nothing back is a queue that drops whole windows (three losses in a
  // row on a radio are rare). Asked again paced, while it costs few blocks.
  // So is a window of which not half came before our time-out: a radio loses a few blocks
  // of a window, a full queue most of them.
  // Twice: once is a burst of the radio's.
  if (tidKnown_ && window_ > 1 && awaiting_ && cameSinceAsk_ * 2 < windowDue())
    ++lostWindows_;
  else
    lostWindows_ = 0;
  if (tidKnown_ && window_ > 1 && ((!heard_ && ++stalls_ >= 3) || lostWindows_ >= 2) &&
      restartWanted(true)) {
    crowd_ = true;
    return restartPaced(true);
  }
  if (!timedOut_ && awaiting_ && askedOnce_ && tidKnown_) {
    spuriousFrom_ = askedAt_;
    spuriousDelay_ = -1;
  }
  rtt_.backOff();
  windowRtt_.backOff();
  nextEpoch();
  heardLately_ = false;
  timerFrom_ = now;
  refusedWaitMs_ = -1;
  jitter_ = jitterMs(rtt_.rtoMs());
  asked(false);
  // The blocks of the window that have not come, once per stall.
  if (tidKnown_ && gotData_ && !timedOut_)
    lost_ += std::max(1u, window_ - std::min(sinceAck_, window_));
  timedOut_ = true;
  // Blocks past the MTU agreed, and none came: a path that drops fragments. Asked again
  // at the MTU's size, rather than waiting out the silence.
  if (tidKnown_ && !gotData_ && blksize_ > opts_.blksize && ++bigStalls_ >= 2)
    return fallBackToMtu();
  // Before the server has answered, the request again; afterwards the acknowledgement of
  // the last block received in order (RFC 7440: the server resends from there).
  if (!tidKnown_) {
    if (!sendTo(server_, last_, lastLen_)) return fail(kExitSocket);
    return state_;
  }
  sinceAck_ = 0;  // the server starts a window after the block we acknowledge
  windowAsked(false);
  return sendAck(lastBlock_);
}

Receiver::State Receiver::onRefused(const sockaddr_in &icmpFrom, const sockaddr_in &sentTo) {
  if (state_ != State::kRunning) return state_;
  if (icmpFrom.sin_addr.s_addr != server_.sin_addr.s_addr &&
      !(tidKnown_ && icmpFrom.sin_addr.s_addr == peer_.sin_addr.s_addr))
    return state_;
  // About what we sent the server itself: an answer of ours to a stray from an old port
  // of the server's may be refused without the server being gone.
  if (!sameEndpoint(sentTo, tidKnown_ ? peer_ : server_) || refusedEpoch_ == epoch_) return state_;
  refusedEpoch_ = epoch_;
  if (++refusals_ >= kRefusalsToGiveUp) return fail(kExitTimeout);
  // The host is there and nobody listens: the next send comes after the round trip seen
  // (the refusal's own, or the measured time-out), doubling, not after a whole time-out,
  // so a server that is gone is left in a few of them and one that restarts is found.
  const int64_t now = clock_.nowMs();
  int64_t wait = std::max<int64_t>(2 * (now - askedAt_), kRefusedWaitMs);
  if (rtt_.sampled()) wait = std::max(wait, rtt_.rtoMs());
  refusedAt_ = now;
  refusedWaitMs_ = std::min(wait << (refusals_ - 1), rtt_.maxMs());
  return state_;
}

Receiver::State Receiver::onDatagram(const uint8_t *p, size_t len, const sockaddr_in &from) {
  if (state_ != State::kRunning) return state_;
  if (tidKnown_) {
    if (!sameEndpoint(from, peer_)) {
      // From the server's host, a duplicate request's transfer: once this one is over
      // too, still a stranger.
      if (from.sin_addr.s_addr == peer_.sin_addr.s_addr ||
          from.sin_addr.s_addr == server_.sin_addr.s_addr)
        rememberOld(from);
      return answerStranger(p, len, from);
    }
    heard_ = heardLately_ = true;
  } else {
    // A transfer that answered an earlier request of this fetch is over, whatever it
    // sends still: it may come late, after the latest request, and is no answer to it.
    if (isOld(from)) return answerStranger(p, len, from);
    const bool otherAddress = from.sin_addr.s_addr != server_.sin_addr.s_addr;
    // Another address, maybe of the same host (a server bound to all of them answers
    // from the one its routing picks). Refused unless a setting allows it: the address
    // the request went to is what a sender off the path has to know besides our port.
    if (otherAddress && !opts_.acceptOtherAddress) {
      if (!foreignNoted_) {
        foreignNoted_ = true;
        addNote(Cause{kCauseOtherAddress, kOptNone, 0, 0, 0, from.sin_addr.s_addr, 0});
      }
      return answerStranger(p, len, from);
    }
    // Nothing answers a request still held back: it came from a duplicate of an earlier
    // one. Nor does an acknowledgement of an option only an earlier request asked (RFC
    // 2347: a server acknowledges only what it was asked), from a duplicate of that one
    // never seen: strangers too, not a fault of the server's.
    if ((holding_ && heldRequest_) || answersEarlierRequest(p, len)) {
      rememberOld(from);
      return answerStranger(p, len, from);
    }
    if (otherAddress)
      addNote(Cause{kCauseOtherAddress, kOptNone, 0, 1, 0, from.sin_addr.s_addr, 0});
    peer_ = from;
    tidKnown_ = true;
  }
  if (len < 4) {
    sendError(4, "Packet too short");
    return fail(kExitShort);
  }
  switch (get16(p)) {
    case kData:
      return onData(p, len);
    case kOack:
      return onOack(p, len);
    case kError:
      return onError(p, len);
    default:
      sendError(4, "Illegal TFTP operation");
      return fail(kExitIllegal);
  }
}

// Another transfer ID: tell it so and carry on (RFC 1350), but never answer an error,
// and only a few times per time-out period.
Receiver::State Receiver::answerStranger(const uint8_t *p, size_t len, const sockaddr_in &from) {
  if ((len >= 2 && get16(p) == kError) || strangers_ >= kStrangerAnswers) return state_;
  ++strangers_;
  uint8_t pkt[32];
  put16(pkt, kError);
  put16(pkt + 2, 5);
  memcpy(pkt + 4, "Unknown transfer ID", 20);
  sendTo(from, pkt, 24);
  return state_;
}

void Receiver::dropPeer() {
  if (tidKnown_) rememberOld(peer_);
  tidKnown_ = false;
}

void Receiver::rememberOld(const sockaddr_in &tid) {
  if (isOld(tid)) return;
  oldPeer_[oldPeers_ % kOldPeers] = tid;
  ++oldPeers_;
}

bool Receiver::isOld(const sockaddr_in &from) const {
  const unsigned n = std::min(oldPeers_, kOldPeers);
  for (unsigned i = 0; i < n; ++i)
    if (sameEndpoint(from, oldPeer_[i])) return true;
  return false;
}

namespace {
uint8_t optionOf(const char *name) {
  return strcasecmp(name, "blksize") == 0      ? kOptBlksize
         : strcasecmp(name, "tsize") == 0      ? kOptTsize
         : strcasecmp(name, "timeout") == 0    ? kOptTimeout
         : strcasecmp(name, "utimeout") == 0   ? kOptUtimeout
         : strcasecmp(name, "windowsize") == 0 ? kOptWindowsize
                                               : kOptOther;
}
}  // namespace

// Whether option acknowledgement p is a lawful answer to request a: name and value pairs,
// each an option it asked, once, within what it asked.
bool Receiver::fits(const Asked &a, const uint8_t *p, size_t len) {
  unsigned seen = 0;
  for (size_t i = 2; i < len;) {
    const auto *name = reinterpret_cast<const char *>(p + i);
    const size_t n = strnlen(name, len - i);
    if (i + n >= len) return false;
    i += n + 1;
    const auto *value = reinterpret_cast<const char *>(p + i);
    const size_t m = strnlen(value, len - i);
    if (i + m >= len) return false;
    i += m + 1;
    const uint8_t option = optionOf(name);
    const unsigned bit = 1u << option;
    unsigned long long v = 0;
    if ((a.options & bit) == 0 || (seen & bit) != 0 || !parseValue(value, &v)) return false;
    seen |= bit;
    if ((option == kOptBlksize && (v < 8 || v > a.blksize)) ||
        (option == kOptWindowsize && (v < 1 || v > a.window)) ||
        (option == kOptTimeout && v != a.timeoutSec) ||
        (option == kOptUtimeout && v != a.utimeoutUs))
      return false;
  }
  return seen != 0;
}

// An option acknowledgement naming an option the latest request did not ask, and a
// lawful answer to an earlier one. One that answers no request of ours is the server's
// fault, left to onOack to refuse.
bool Receiver::answersEarlierRequest(const uint8_t *p, size_t len) const {
  if (requests_ < 2 || len < 2 || get16(p) != kOack) return false;
  bool unasked = false;
  for (size_t i = 2; i < len && !unasked;) {
    const auto *name = reinterpret_cast<const char *>(p + i);
    const size_t n = strnlen(name, len - i);
    if (i + n >= len) return false;
    unasked = (asked_.options & (1u << optionOf(name))) == 0;
    i += n + 1;
    i += strnlen(reinterpret_cast<const char *>(p + i), len - i) + 1;
  }
  if (!unasked) return false;
  const unsigned n = std::min(requests_ - 1, kEarlierRequests);
  for (unsigned k = 0; k < n; ++k)
    if (fits(earlier_[k], p, len)) return true;
  return false;
}

Receiver::State Receiver::openSink() {
  opened_ = true;
  if (const int err = sink_.open(); err != 0) {
    const bool full = err == ENOSPC || err == EDQUOT;
    sendError(full ? 3 : 2, full ? "Disk full or allocation exceeded" : "Cannot create file");
    return fail(full ? kExitDiskFull : kExitLocal);
  }
  return state_;
}

Receiver::State Receiver::onError(const uint8_t *p, size_t len) {
  (void)len;
  const uint16_t code = get16(p + 2);
  if (code == 8 && askOptions_ && !retriedWithoutOptions_ && !gotData_) {
    // The server refuses our options: one new request without any (RFC 2347).
    askOptions_ = false;
    retriedWithoutOptions_ = true;
    tidKnown_ = false;
    progressed();
    return sendRequest();
  }
  return fail(code <= 7 ? code + 1 : 1);
}

Receiver::State Receiver::fallBackToMtu() {
  sendError(0, "Blocks too large for the path");
  fellBack_ = true;
  blkAsk_ = opts_.blksize;
  blksize_ = 512;
  dropPeer();
  progressed();
  return sendRequest();
}

// A first fetch (nothing remembered) from a lock-step server, in blocks of the MTU's
// size: the server moves one block per round trip, so a long file is asked again in
// blocks of several fragments once its first kProbeBlocks show a path without loss or
// queue (a crowd of handsets fetching at once shows its queue in the round trips of
// these blocks against that of the option acknowledgement, and keeps to the MTU). Only
// while the blocks so far can be dropped, and when the blocks left at this size take
// over twice the round trips of the whole file in larger ones: the block size to ask, or
// 0 to go on as it is.
unsigned Receiver::largerBlocksPay() const {
  if (grown_ || fellBack_ || crowd_ || opts_.fixedWindow || remembered_.window != 0 ||
      !askOptions_ || !askBlksize_ || !haveTsize_ || window_ > 1 || blksize_ != opts_.blksize ||
      blkAsk_ != opts_.blksize || blocks_ != kProbeBlocks || lost_ != 0 || timedOut_ ||
      !rtt_.sampled() || minRttMs_ < 0)
    return 0;
  PathFigures seen{};
  seen.srttUs = static_cast<uint32_t>(std::max<int64_t>(rtt_.srttUs(), 1));
  seen.rttvarUs = static_cast<uint32_t>(rtt_.rttvarUs());
  seen.minRttUs = static_cast<uint32_t>(std::max<int64_t>(minRttMs_, 1) * 1000);
  seen.window = 1;
  seen.blocks = static_cast<uint32_t>(blocks_);
  seen.flags = kPathLockStep;
  const unsigned big = chooseBlksize(opts_.blksize, seen);
  if (big <= blksize_) return 0;
  const uint64_t left = (tsize_ - std::min(tsize_, bytes_)) / blksize_ + 1,
                 whole = tsize_ / big + 1;
  return left > 2 * (whole + 1) ? big : 0;
}

// Ends the server's transfer and asks the file again from its start in blocks of
// blksize; the transfer at the MTU's size is gone, its blocks forgotten.
Receiver::State Receiver::askLargerBlocks(unsigned blksize) {
  sendError(0, "Asking again in larger blocks");
  grown_ = true;
  blkAsk_ = blksize;
  blksize_ = 512;
  window_ = 1;
  bytes_ = 0;
  blocks_ = 0;
  lastBlock_ = acked_ = 0;
  sinceAck_ = 0;
  gotData_ = false;
  windowOpen_ = false;
  firstDataAt_ = -1;
  lastDataAt_ = 0;
  dropPeer();
  progressed();
  return sendRequest();
}

void Receiver::addNote(const Cause &c) {
  if (notes_ < kMaxNotes) note_[notes_++] = c;
}

// Error 8 to the server's transfer; then, the first time and before any data, one new
// request without what it got wrong (RFC 2347 leaves the client free to go on), so a
// server with one quirk still serves the file.
Receiver::State Receiver::refuseOack(uint8_t option, uint8_t reason, uint64_t value,
                                     uint64_t bound) {
  static const char *const kWhy[] = {"Malformed option acknowledgement",
                                     "Option value not a whole number",
                                     "Option value above the one asked",
                                     "Option value below its minimum",
                                     "Option not requested",
                                     "Time-out other than the one asked",
                                     "Option acknowledged twice",
                                     "No options were requested"};
  sendError(8, kWhy[reason]);
  Cause c{kCauseOackRefused, option, reason, 0, 0, value, bound};
  if (retriedAfterRefusal_ || gotData_ || !askOptions_) {
    addNote(c);
    return fail(kExitIllegal);
  }
  c.accepted = 1;
  addNote(c);
  retriedAfterRefusal_ = true;
  switch (option) {
    case kOptBlksize:
      askBlksize_ = false;
      break;
    case kOptTsize:
      askTsize_ = false;
      break;
    case kOptTimeout:
    case kOptUtimeout:
      askTimeouts_ = false;
      break;
    case kOptWindowsize:
      askWindow_ = false;
      break;
    default:  // what it got wrong is no option of ours: none at all
      askOptions_ = false;
  }
  dropPeer();
  progressed();
  return sendRequest();
}

Receiver::State Receiver::onOack(const uint8_t *p, size_t len) {
  if (!askOptions_) return refuseOack(kOptNone, kWhyNoneAsked);
  if (gotData_) {
    sendError(4, "Unexpected option acknowledgement");
    return fail(kExitIllegal);
  }
  // A repeated OACK (our acknowledgement was lost) is taken again and acknowledged again.
  unsigned blk = 512, win = 1;
  bool seenBlk = false, seenTsize = false, seenTimeout = false, seenUtimeout = false,
       seenWin = false;
  // Options are "name\0value\0" pairs; the packet must end with a terminator.
  char opts[kMaxDatagram + 1];
  const size_t n = len - 2;
  memcpy(opts, p + 2, n);
  opts[n] = '\0';
  if (n > 0 && opts[n - 1] != '\0') return refuseOack(kOptNone, kWhyMalformed);
  uint64_t size = 0;
  for (size_t i = 0; i < n;) {
    const char *name = opts + i;
    i += strlen(name) + 1;
    if (i >= n) return refuseOack(kOptNone, kWhyMalformed);
    const char *value = opts + i;
    i += strlen(value) + 1;
    const bool isBlk = strcasecmp(name, "blksize") == 0,
               isWin = strcasecmp(name, "windowsize") == 0,
               isTimeout = strcasecmp(name, "timeout") == 0,
               isUtimeout = strcasecmp(name, "utimeout") == 0,
               isTsize = strcasecmp(name, "tsize") == 0;
    const uint8_t option = isBlk        ? kOptBlksize
                           : isWin      ? kOptWindowsize
                           : isTimeout  ? kOptTimeout
                           : isUtimeout ? kOptUtimeout
                           : isTsize    ? kOptTsize
                                        : kOptOther;
    const bool asked = (isBlk && askBlksize_ && blkAsk_ != 512) ||
                       (isWin && askWindow_ && windowAsk_ > 1) ||
                       ((isTimeout || isUtimeout) && askTimeouts_) || (isTsize && askTsize_);
    if (!asked) return refuseOack(option, kWhyNotAsked);
    if ((isBlk && seenBlk) || (isWin && seenWin) || (isTimeout && seenTimeout) ||
        (isUtimeout && seenUtimeout) || (isTsize && seenTsize))
      return refuseOack(option, kWhyRepeated);
    unsigned long long v = 0;
    if (!parseValue(value, &v)) return refuseOack(option, kWhyNotANumber);
    if (isBlk) {
      if (v < 8) return refuseOack(option, kWhyBelowMinimum, v, 8);
      if (v > blkAsk_) return refuseOack(option, kWhyAboveAsked, v, blkAsk_);
      blk = static_cast<unsigned>(v);
      seenBlk = true;
    } else if (isWin) {
      if (v < 1) return refuseOack(option, kWhyBelowMinimum, v, 1);
      if (v > windowAsk_) return refuseOack(option, kWhyAboveAsked, v, windowAsk_);
      win = static_cast<unsigned>(v);
      seenWin = true;
    } else if (isTimeout) {
      if (v != timeoutSec_) return refuseOack(option, kWhyChanged, v, timeoutSec_);
      seenTimeout = true;
    } else if (isUtimeout) {
      if (v != serverUtimeoutUs()) return refuseOack(option, kWhyChanged, v, serverUtimeoutUs());
      seenUtimeout = true;
    } else {
      seenTsize = true;
      // A file secd would refuse unread is not fetched at all.
      if (opts_.verifyMaxSize != 0 && v > opts_.verifyMaxSize) {
        sendError(8, "File larger than the handset verifies");
        return fail(kExitTooLargeToVerify);
      }
      if (opts_.maxSize != 0 && v > opts_.maxSize) {
        sendError(3, "Disk full or allocation exceeded");
        return fail(kExitDiskFull);
      }
      // A destination that cannot be created at all is 15, never a "full" one.
      if (!opened_ && openSink() != State::kRunning) return state_;
      if (v > sink_.freeSpace()) {
        sendError(3, "Disk full or allocation exceeded");
        return fail(kExitDiskFull);
      }
      size = v;
    }
  }
  // Asked again in larger blocks, the size announced first still holds where the new
  // answer announces none: a file short of it is still refused.
  if (seenTsize || !grown_) {
    haveTsize_ = seenTsize;
    // How long the server waits before it resends on its own: the finer time-out if it
    // took one, else the one in seconds, else its customary second.
    serverTimerMs_ = seenUtimeout ? serverWait_ : seenTimeout ? timeoutSec_ * 1000 : 1000;
    tsize_ = size;
  }
  blksize_ = blk;
  window_ = win;
  nextEpoch();
  progressed();
  longerSilence();
  sinceAck_ = 0;
  return ackWindow(0);
}

// The block number that comes next: one after the last, or after 65535 the 0 of a
// rollover or, from a server that rolls over to 1, 1. False when the fetch failed here.
bool Receiver::expectBlock(uint16_t block, uint16_t *expected) {
  *expected = static_cast<uint16_t>(lastBlock_ + 1);
  if (lastBlock_ != 65535 || blocks_ < 65535) return true;
  if (rolledToOne_) {
    *expected = 1;
  } else if (block == 1 && !rolledToZero_) {
    // The block after 65535 numbered 1, not 0 (a server's rollover option). In lock-step
    // nothing else can come after our acknowledgement of 65535. Within a window a lost
    // block 0 looks the same: the first time it is a gap, answered by our
    // acknowledgement of 65535; the server's next window starting at 1 again says it is
    // the rollover, and the announced size shows the rare case of block 0 lost twice.
    // Without a size to check that, it is refused.
    const bool lockStep = window_ <= 1;
    if (lockStep || oneAfterWrap_) {
      const bool take = lockStep || haveTsize_;
      addNote(Cause{kCauseRolledToOne, kOptNone, 0, take ? uint8_t{1} : uint8_t{0}, 0, 0, 0});
      if (!take) {
        sendError(4, "Block 0 expected after 65535");
        fail(kExitIllegal);
        return false;
      }
      rolledToOne_ = true;
      *expected = 1;
    }
    oneAfterWrap_ = true;
  }
  return true;
}

// A block other than the one expected: a duplicate, or one after a gap.
Receiver::State Receiver::onOutOfOrder(uint16_t block, uint16_t expected) {
  // A duplicate within about a round trip of our acknowledgement was on its way before
  // the server had it: overlap, not a loss.
  const bool behind = static_cast<uint16_t>(lastBlock_ - block) < 0x8000;
  // A block we have, sent again after our time-out whose answer came all the same: the
  // time-out was too short, and the blocks were only queued. How long they took is a
  // sample after all (Eifel), so the next wait fits the queue.
  // The block that came as late as the server's own time-out, and now again: the first
  // copy was the one sent first, only queued that long.
  // Twice in a row: once is also a lost block and then a lost acknowledgement, on a radio.
  if (lateDelayMs_ >= 0 && block == lateBlock_ && block == lastBlock_) {
    const int64_t late = lateDelayMs_;
    lateDelayMs_ = -1;
    if (++lateRepeats_ >= 2) {
      const bool saved = answerDue_;
      noteDelay(late, true);
      answerDue_ = saved;
      if (restartWanted()) return restartPaced();
    }
  }
  if (behind && spuriousDelay_ >= 0) {
    const int64_t windowExtra = std::max<int64_t>(windowRtt_.srttMs() - rtt_.srttMs(), 0);
    rtt_.spurious(spuriousDelay_);
    windowRtt_.spurious(spuriousDelay_ + windowExtra);
    // Only queued, not lost: how long it took is the queueing delay, unambiguous now
    // from a windowed server, which answered our repeat (a lock-step one resends on its
    // own time-out alone: the repeat may have been a loss after all).
    const bool saved = answerDue_;
    if (window_ > 1) noteDelay(spuriousDelay_);
    answerDue_ = saved;
    spuriousFrom_ = spuriousDelay_ = -1;
    if (restartWanted()) return restartPaced();
  }
  if (behind && rtt_.sampled() && clock_.nowMs() - askedAt_ < rtt_.srttMs() + rtt_.rttvarMs())
    return state_;
  // A gap or a duplicate: acknowledge the last block received in order, once per stall,
  // so that neither a window of strays nor a flood becomes a storm of resends. A new
  // acknowledgement starts the server's next window after it; a repeat of the last one
  // leaves the server's boundaries, and so our count, where they were.
  if (reacked_ || holding_) return state_;
  reacked_ = true;
  if (!behind) lost_ += std::min<unsigned>(static_cast<uint16_t>(block - expected), window_);
  if (lastBlock_ != acked_) {
    sinceAck_ = 0;
    windowAsked(false);
  }
  asked(false);
  return sendAck(lastBlock_);
}

// Bytes are limited as they arrive, whatever was announced; and the file ends where its
// announced size says, or it is not whole. False when this block ended the fetch.
bool Receiver::withinSize(size_t payload, bool last) {
  if (haveTsize_ && bytes_ + payload > tsize_) {
    addNote(Cause{kCauseGrew, kOptNone, 0, 0, 0, tsize_, 0});
    sendError(4, "More data than announced");
    fail(kExitLong);
    return false;
  }
  if (last && haveTsize_ && bytes_ + payload < tsize_) {
    addNote(Cause{kCauseShortOfSize, kOptNone, 0, 0, 0, bytes_ + payload, tsize_});
    sendError(0, "File shorter than announced");
    fail(kExitShort);
    return false;
  }
  if (opts_.maxSize != 0 && bytes_ + payload > opts_.maxSize) {
    sendError(3, "Disk full or allocation exceeded");
    fail(kExitDiskFull);
    return false;
  }
  if (opts_.verifyMaxSize != 0 && bytes_ + payload > opts_.verifyMaxSize) {
    sendError(0, "File larger than the handset verifies");
    fail(kExitTooLargeToVerify);
    return false;
  }
  return true;
}

// The expected block: counted, acknowledged where its window ends (before it is written:
// the server sends the next block meanwhile), then written.
Receiver::State Receiver::takeBlock(uint16_t block, const uint8_t *data, size_t payload,
                                    bool last) {
  if (block == 0) rolledToZero_ = true;
  lastBlock_ = block;
  gotData_ = true;
  ++blocks_;
  nextEpoch();
  progressed();
  lastDataAt_ = clock_.nowMs();
  if (firstDataAt_ < 0) firstDataAt_ = lastDataAt_;
  if (last || ++sinceAck_ >= window_) {
    sinceAck_ = 0;
    windowEnded();
    if (last) {
      asked(true);
      if (sendAck(block) != State::kRunning) return state_;
    } else if (ackWindow(block) != State::kRunning) {
      return state_;
    }
  }
  if (!opened_ && openSink() != State::kRunning) return state_;
  if (payload > 0) {
    if (const int err = sink_.write(data, payload); err != 0) {
      const bool full = err == ENOSPC || err == EDQUOT;
      sendError(full ? 3 : 0, full ? "Disk full or allocation exceeded" : "Cannot write file");
      return fail(full ? kExitDiskFull : kExitLocal);
    }
  }
  bytes_ += payload;
  if (last) {
    state_ = State::kDone;
    exit_ = kExitOk;
  }
  return state_;
}

// The blocks the window in flight still has to bring: the window, or what is left of the
// file when its size is known.
unsigned Receiver::windowDue() const {
  if (!haveTsize_ || blksize_ == 0) return window_;
  const uint64_t left = (tsize_ - std::min(tsize_, bytes_)) / blksize_ + 1;
  return static_cast<unsigned>(std::min<uint64_t>(window_, left));
}

Receiver::State Receiver::onData(const uint8_t *p, size_t len) {
  ++cameSinceAsk_;
  // The first block after a send of ours: the queueing delay it shows. A windowed server
  // sends from any acknowledgement, so a repeated one times it too (a lower bound); a
  // lock-step one only from a new one, and only with the block after the last.
  // A block we have already is no answer to it: the server resent it because our
  // acknowledgement was lost.
  if (answerDue_) {
    const bool next = get16(p + 2) != lastBlock_;
    if (window_ > 1 || (askedOnce_ && next)) noteDelay(clock_.nowMs() - askedAt_);
    answerDue_ = false;
    if (restartWanted()) return restartPaced();
  }
  const size_t payload = len - 4;
  if (payload > blksize_) {
    sendError(4, "Data block longer than agreed");
    return fail(kExitLong);
  }
  const uint16_t block = get16(p + 2);
  uint16_t expected;
  if (!expectBlock(block, &expected)) return state_;
  if (block != expected) return onOutOfOrder(block, expected);
  const bool last = payload < blksize_;
  if (!withinSize(payload, last)) return state_;
  if (!last && blocks_ == kProbeBlocks) {
    if (const unsigned big = largerBlocksPay(); big != 0 && sink_.rewind())
      return askLargerBlocks(big);
  }
  return takeBlock(block, p + 4, payload, last);
}

}  // namespace tftp
