// The retransmission time-out of one transfer, from the round trips measured on it
// (RFC 6298: smoothed round trip plus four times its variation, doubled on each
// repeat). A fixed second is far too long on WLAN, where one lost block would stall a
// fetch for a hundred round trips; the measured figure costs about one.
#ifndef HANDSET_TFTP_RTT_ESTIMATOR_H
#define HANDSET_TFTP_RTT_ESTIMATOR_H

#include <algorithm>
#include <cstdint>

namespace tftp {

// The shortest time-out: below it a disk write or a scheduling delay on the handset
// would already look like a loss. RFC 6298 asks a second for TCP on the open internet;
// a handset's links are one or two hops.
inline constexpr int64_t kMinRtoMs = 20;

class RttEstimator {
 public:
  // maxMs: the upper bound (tftp.timeout_ms), also the time-out before any sample.
  explicit RttEstimator(int64_t maxMs) : max_(std::max<int64_t>(maxMs, 1)), rto_(max_) {}

  // A round trip of an exchange that was sent only once (Karn: the answer to a resend
  // could be the answer to either).
  void sample(int64_t ms) {
    ms = std::max<int64_t>(ms, 0) * kScale;
    if (!sampled_ || remembered_) {
      remembered_ = false;
      srtt_ = ms;
      rttvar_ = ms / 2;
      sampled_ = true;
    } else {
      const int64_t err = srtt_ > ms ? srtt_ - ms : ms - srtt_;
      rttvar_ += (err - rttvar_) / 4;  // beta 1/4
      srtt_ += (ms - srtt_) / 8;       // alpha 1/8
    }
    update();
  }
  // The estimate a fetch before this one left (microseconds): the first exchange then
  // waits about a round trip, not the bound; the samples of this fetch refine it.
  // The first sample of this fetch then starts the estimate afresh, as a first fetch's
  // does: the record's variation, from the end of a calm fetch, is too narrow a margin
  // for today's first windows, and a time-out too short resends whole windows.
  void remember(int64_t srttUs, int64_t rttvarUs) {
    srtt_ = std::max<int64_t>(srttUs, 0) * kScale / 1000;
    rttvar_ = std::max<int64_t>(rttvarUs, 0) * kScale / 1000;
    sampled_ = true;
    remembered_ = true;
    update();
  }
  // The answer a time-out gave up on came all the same, after ms (RFC 4015's response):
  // the estimate jumps to it at once rather than creeping there by an eighth, so that a
  // queue that outgrew the time-out does not make every next exchange time out too.
  void spurious(int64_t ms) {
    ms = std::max<int64_t>(ms, 0) * kScale;
    if (!sampled_) {
      sample(ms / kScale);
      return;
    }
    srtt_ = std::max(srtt_, ms);
    rttvar_ = std::max(rttvar_, ms / 2);
    update();
  }
  // After a time-out: the next wait is twice as long, up to the bound, until a new sample.
  void backOff() { rto_ = std::min(rto_ * 2, max_); }

  int64_t rtoMs() const { return rto_; }
  bool sampled() const { return sampled_; }
  // The smoothed round trip and its variation, whole milliseconds; 0 before any sample.
  int64_t srttMs() const { return srtt_ / kScale; }
  int64_t rttvarMs() const { return rttvar_ / kScale; }
  int64_t srttUs() const { return srtt_ * 1000 / kScale; }
  int64_t rttvarUs() const { return rttvar_ * 1000 / kScale; }
  int64_t maxMs() const { return max_; }

 private:
  void update() {
    const int64_t rto = (srtt_ + std::max<int64_t>(kScale, 4 * rttvar_)) / kScale;
    rto_ = std::min(std::max(rto, kMinRtoMs), max_);
  }

  static constexpr int64_t kScale = 8;  // sub-millisecond precision in integers
  int64_t max_;
  int64_t rto_;
  int64_t srtt_ = 0, rttvar_ = 0;
  bool sampled_ = false;
  bool remembered_ = false;  // ... and nothing measured in this fetch yet
};

}  // namespace tftp

#endif
