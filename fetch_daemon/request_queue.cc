#include "request_queue.h"

namespace tftpd {

bool RequestQueue::push(const QueuedRequest &r) {
  const bool root = r.caller.uid == 0;
  if (root ? rootFull() : count_ - rootCount_ >= kMaxQueued || countOf(r.caller.uid) >= kMaxPerUser)
    return false;
  for (int i = 0; i < kSlots; ++i) {
    if (used_[i]) continue;
    slots_[i] = r;
    slots_[i].seq = nextSeq_++;
    used_[i] = true;
    ++count_;
    if (root) ++rootCount_;
    return true;
  }
  return false;
}

int RequestQueue::countOf(int64_t uid) const {
  int n = 0;
  for (int i = 0; i < kSlots; ++i)
    if (used_[i] && slots_[i].caller.uid == uid) ++n;
  return n;
}

bool RequestQueue::pop(QueuedRequest *out) {
  if (count_ == 0) return false;
  // Root first; else the next uid after the one served last, wrapping round.
  int best = -1;
  auto rank = [&](int64_t uid) -> uint64_t {
    if (uid == 0) return 0;
    const uint64_t u = static_cast<uint64_t>(uid);
    return u > static_cast<uint64_t>(lastUid_) ? u : u + (1ull << 40);
  };
  for (int i = 0; i < kSlots; ++i) {
    if (!used_[i]) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const uint64_t a = rank(slots_[i].caller.uid), b = rank(slots_[best].caller.uid);
    if (a < b || (a == b && slots_[i].seq < slots_[best].seq)) best = i;
  }
  *out = slots_[best];
  used_[best] = false;
  --count_;
  if (out->caller.uid == 0) --rootCount_;
  lastUid_ = out->caller.uid;
  return true;
}

}  // namespace tftpd
