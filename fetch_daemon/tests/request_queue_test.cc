// The order the queue serves its requests in, and its bounds: root first, the other
// users round-robin by uid after the one served last, each user's own in the order sent.
#include "request_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tftpd {
namespace {

// One step of a script: a request pushed by uid (tagged with the count of that uid's
// pushes so far), or one popped, written as "uid#n" (n from 1).
struct Step {
  bool push;
  int64_t uid;
  const char *want = nullptr;  // for a pop: "uid#n", or "" when none waits
};
Step Push(int64_t uid) {
  return {true, uid};
}
Step Pop(const char *want) {
  return {false, 0, want};
}

struct Case {
  const char *name;
  std::vector<Step> steps;
};

class QueueOrderTest : public ::testing::TestWithParam<Case> {};

TEST_P(QueueOrderTest, serves_in_order) {
  static RequestQueue q;  // 64 slots of 700 bytes: not on the stack
  q = RequestQueue{};
  std::vector<std::pair<int64_t, int>> pushed;
  int step = 0;
  for (const Step &s : GetParam().steps) {
    ++step;
    if (s.push) {
      int n = 1;
      for (const auto &p : pushed) n += p.first == s.uid ? 1 : 0;
      pushed.emplace_back(s.uid, n);
      QueuedRequest r;
      r.caller.uid = s.uid;
      r.msg.priority = n;
      ASSERT_TRUE(q.push(r)) << "step " << step;
      continue;
    }
    QueuedRequest out;
    const std::string got =
        q.pop(&out) ? std::to_string(out.caller.uid) + "#" + std::to_string(out.msg.priority) : "";
    EXPECT_EQ(got, s.want) << "step " << step;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Orders, QueueOrderTest,
    ::testing::Values(
        Case{"empty_gives_nothing", {Pop("")}},
        Case{"one_user_in_the_order_sent", {Push(1000), Push(1000), Push(1000), Pop("1000#1"), Pop("1000#2"), Pop("1000#3"), Pop("")}},
        Case{"root_before_everyone", {Push(1000), Push(1001), Push(0), Push(0), Pop("0#1"), Pop("0#2"), Pop("1000#1"), Pop("1001#1")}},
        Case{"root_arriving_later_still_first", {Push(1000), Push(1000), Pop("1000#1"), Push(0), Pop("0#1"), Pop("1000#2")}},
        Case{"two_users_alternate", {Push(1000), Push(1000), Push(1000), Push(1001), Push(1001), Pop("1000#1"), Pop("1001#1"), Pop("1000#2"), Pop("1001#2"), Pop("1000#3")}},
        Case{"three_users_round_robin_by_uid", {Push(1002), Push(1002), Push(1000), Push(1001), Push(1000), Pop("1000#1"), Pop("1001#1"), Pop("1002#1"), Pop("1000#2"), Pop("1002#2")}},
        Case{"the_round_goes_on_after_the_last_served", {Push(1001), Pop("1001#1"), Push(1000), Push(1002), Push(1001), Pop("1002#1"), Pop("1000#1"), Pop("1001#2")}},
        Case{"a_flood_holds_another_up_by_one", {Push(1000), Push(1000), Push(1000), Push(1000), Pop("1000#1"), Push(1005), Pop("1005#1"), Pop("1000#2")}},
        Case{"uids_far_apart_and_large", {Push(4000000000), Push(1), Push(65534), Pop("1#1"), Pop("65534#1"), Pop("4000000000#1")}},
        Case{"unknown_sender_served_in_turn", {Push(-1), Push(1000), Pop("1000#1"), Pop("-1#1")}}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });
// clang-format on

TEST(QueueBounds, per_user_and_total_shares) {
  static RequestQueue q;
  q = RequestQueue{};
  QueuedRequest r;
  r.caller.uid = 1000;
  for (int i = 0; i < RequestQueue::kMaxPerUser; ++i) ASSERT_TRUE(q.push(r));
  EXPECT_FALSE(q.push(r)) << "one user past its share";
  EXPECT_EQ(q.countOf(1000), RequestQueue::kMaxPerUser);
  // Others still get in, up to the whole queue.
  int64_t uid = 2000;
  while (q.size() < RequestQueue::kMaxQueued) {
    r.caller.uid = uid++;
    ASSERT_TRUE(q.push(r));
  }
  r.caller.uid = uid;
  EXPECT_FALSE(q.push(r)) << "past the whole queue";
  // Root has a share of its own, which other users' requests never take; past it the
  // intake takes nothing (rootFull), so root's wait in the socket.
  r.caller.uid = 0;
  for (int i = 0; i < RequestQueue::kRootShare; ++i) ASSERT_TRUE(q.push(r)) << "root " << i;
  EXPECT_TRUE(q.rootFull());
  EXPECT_FALSE(q.push(r)) << "past root's share";
  QueuedRequest out;
  ASSERT_TRUE(q.pop(&out));
  EXPECT_EQ(out.caller.uid, 0) << "root's first";
  EXPECT_FALSE(q.rootFull());
  EXPECT_TRUE(q.push(r)) << "a slot of root's freed is root's again";
  r.caller.uid = uid;
  EXPECT_FALSE(q.push(r)) << "and never another user's";
}

}  // namespace
}  // namespace tftpd
