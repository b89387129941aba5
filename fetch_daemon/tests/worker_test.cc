// The download worker's state machine, driven by scripted transfer outcomes.
#include "worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "daemon_state.h"
#include "secd_reqApi/sec_req_msg.h"

namespace tftpd {
namespace {

constexpr int kForkFails = -1;

struct ScriptedEnv : WorkerEnv {
  uint32_t list[2] = {};
  int32_t secVal[2] = {};
  int retval = SRVR_SECURE;
  std::deque<int> outcomes;  // one per transfer; kForkFails for a failed fork
  std::vector<std::string> servers, remotes, locals;
  unsigned sleptSeconds = 0;
  int interims = 0, timeoutsShown = 0;

  int buildList() override {
    tftpList[0] = list[0];
    tftpList[1] = list[1];
    return 0;
  }
  int classify() override {
    srvrSecVal[0] = secVal[0];
    srvrSecVal[1] = secVal[1];
    return retval;
  }
  int runTransfer(char *const argv[]) override {
    EXPECT_STREQ(argv[0], "/sbin/tftp");
    EXPECT_STREQ(argv[1], "-s");
    EXPECT_EQ(argv[6], nullptr);
    servers.push_back(argv[2]);
    remotes.push_back(argv[3]);
    locals.push_back(argv[4]);
    if (outcomes.empty()) {
      ADD_FAILURE() << "more transfers than scripted";
      return 1;
    }
    const int o = outcomes.front();
    outcomes.pop_front();
    if (o == kForkFails) errno = EAGAIN;
    return o;
  }
  void sleepSeconds(unsigned s) override { sleptSeconds += s; }
  void interimReply() override { ++interims; }
  void showTimeout() override { ++timeoutsShown; }
};

const uint32_t A = inet_addr("127.0.0.2"), B = inet_addr("127.0.0.3");

struct Case {
  const char *name;
  uint32_t list[2];
  int32_t secVal[2];
  int retval;
  int32_t marksBefore[2];
  int secureType;
  std::vector<int> outcomes;
  int status;
  std::vector<std::string> servers;
  const char *remote;  // name asked for, or null when no transfer
  unsigned slept;
  int interims, timeoutsShown;
  int32_t marksAfter[2];
  int reqSecureAfter;
};

class WorkerTest : public ::testing::TestWithParam<Case> {};

TEST_P(WorkerTest, runs_the_fetch_as_scripted) {
  const Case &c = GetParam();
  ScriptedEnv env;
  env.list[0] = c.list[0];
  env.list[1] = c.list[1];
  env.secVal[0] = c.secVal[0];
  env.secVal[1] = c.secVal[1];
  env.retval = c.retval;
  env.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
  srvrTimedOut[0] = c.marksBefore[0];
  srvrTimedOut[1] = c.marksBefore[1];
  reqSecureType = c.secureType;
  char src[TC_SRC_FILE_SIZE] = "fw.bin";
  const int status = tftpDownload(src, "/tmp/fw.bin", "/tmp/.fw.bin.vfy", c.secureType, -3, env);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(env.servers, c.servers);
  if (c.remote != nullptr) {
    for (const auto &r : env.remotes) EXPECT_EQ(r, c.remote);
  }
  // Only a signed variant, still to be verified, goes anywhere but the destination.
  for (const auto &l : env.locals)
    EXPECT_EQ(l, c.reqSecureAfter != 0 ? "/tmp/.fw.bin.vfy" : "/tmp/fw.bin");
  EXPECT_TRUE(env.outcomes.empty()) << "scripted transfers left over";
  EXPECT_EQ(env.sleptSeconds, c.slept);
  EXPECT_EQ(env.interims, c.interims);
  EXPECT_EQ(env.timeoutsShown, c.timeoutsShown);
  EXPECT_EQ(srvrTimedOut[0].load(), c.marksAfter[0]);
  EXPECT_EQ(srvrTimedOut[1].load(), c.marksAfter[1]);
  EXPECT_EQ(reqSecureType, c.reqSecureAfter);
}

const std::string a = "127.0.0.2", b = "127.0.0.3";

INSTANTIATE_TEST_SUITE_P(Outcomes, WorkerTest,
                         ::testing::Values(Case{"signed_from_secure",
                                                {A, 0},
                                                {9, 0},
                                                9,
                                                {0, 0},
                                                1,
                                                {0},
                                                0,
                                                {a},
                                                "fw.bin.sgn",
                                                0,
                                                0,
                                                0,
                                                {0, 0},
                                                1},
                                           Case{"encrypted_nonsecure_first",
                                                {A, B},
                                                {10, 9},
                                                9,
                                                {0, 0},
                                                2,
                                                {0},
                                                0,
                                                {a},
                                                "fw.bin.enc.sgn",
                                                0,
                                                0,
                                                0,
                                                {0, 0},
                                                2},
                                           Case{"illegal_secure_type",
                                                {A, 0},
                                                {9, 0},
                                                9,
                                                {0, 0},
                                                3,
                                                {0},
                                                0,
                                                {a},
                                                "fw.bin",
                                                0,
                                                0,
                                                0,
                                                {0, 0},
                                                0},
                                           Case{"signed_but_nonsecure_is_20",
                                                {A, 0},
                                                {10, 0},
                                                10,
                                                {0, 0},
                                                1,
                                                {0},
                                                20,
                                                {a},
                                                "fw.bin",
                                                0,
                                                0,
                                                0,
                                                {0, 0},
                                                0},
                                           Case{"plain_never_suffixed",
                                                {A, 0},
                                                {9, 0},
                                                9,
                                                {0, 0},
                                                0,
                                                {0},
                                                0,
                                                {a},
                                                "fw.bin",
                                                0,
                                                0,
                                                0,
                                                {0, 0},
                                                0},
                                           Case{"not_in_ctl_is_18",
                                                {A, B},
                                                {11, 11},
                                                11,
                                                {0, 0},
                                                0,
                                                {},
                                                18,
                                                {},
                                                nullptr,
                                                0,
                                                0,
                                                0,
                                                {0, 0},
                                                0},
                                           Case{"first_times_out_second_delivers",
                                                {A, B},
                                                {10, 10},
                                                10,
                                                {0, 0},
                                                0,
                                                {11, 0},
                                                0,
                                                {a, b},
                                                "fw.bin",
                                                0,
                                                0,
                                                0,
                                                {11, 0},
                                                0},
                                           Case{"marked_first_skipped_then_pass_retries_it",
                                                {A, B},
                                                {10, 10},
                                                10,
                                                {11, 0},
                                                0,
                                                {11, 11},
                                                11,
                                                {b, a},
                                                "fw.bin",
                                                4,
                                                0,
                                                1,
                                                {0, 0},
                                                0},
                                           Case{"one_server_kernel_error_10",
                                                {A, 0},
                                                {10, 0},
                                                10,
                                                {0, 0},
                                                0,
                                                {10},
                                                10,
                                                {a},
                                                "fw.bin",
                                                0,
                                                0,
                                                0,
                                                {0, 0},
                                                0},
                                           Case{"disk_full_three_times",
                                                {A, 0},
                                                {10, 0},
                                                10,
                                                {0, 0},
                                                0,
                                                {4, 4, 4, 0},
                                                0,
                                                {a, a, a, a},
                                                "fw.bin",
                                                12,
                                                3,
                                                0,
                                                {0, 0},
                                                0},
                                           Case{"disk_full_two_servers",
                                                {A, B},
                                                {10, 10},
                                                10,
                                                {0, 0},
                                                0,
                                                {4, 4, 0},
                                                0,
                                                {a, b, a},
                                                "fw.bin",
                                                4,
                                                2,
                                                0,
                                                {0, 0},
                                                0},
                                           Case{"disk_full_then_second_not_in_ctl",
                                                {A, B},
                                                {10, 11},
                                                10,
                                                {0, 0},
                                                0,
                                                {4},
                                                4,
                                                {a},
                                                "fw.bin",
                                                0,
                                                1,
                                                0,
                                                {0, 0},
                                                0},
                                           Case{"other_failure_ends_at_once",
                                                {A, B},
                                                {10, 10},
                                                10,
                                                {0, 0},
                                                0,
                                                {3},
                                                3,
                                                {a},
                                                "fw.bin",
                                                0,
                                                0,
                                                0,
                                                {0, 0},
                                                0},
                                           Case{"not_found_clears_marks",
                                                {A, B},
                                                {10, 10},
                                                10,
                                                {0, 11},
                                                0,
                                                {2},
                                                2,
                                                {a},
                                                "fw.bin",
                                                0,
                                                0,
                                                0,
                                                {0, 0},
                                                0},
                                           Case{"fork_failure_is_13",
                                                {A, 0},
                                                {10, 0},
                                                10,
                                                {0, 0},
                                                0,
                                                {kForkFails},
                                                13,
                                                {a},
                                                "fw.bin",
                                                0,
                                                0,
                                                0,
                                                {0, 0},
                                                0},
                                           Case{"every_server_skipped_is_5",
                                                {A, B},
                                                {10, 11},
                                                10,
                                                {11, 0},
                                                0,
                                                {},
                                                5,
                                                {},
                                                nullptr,
                                                0,
                                                0,
                                                0,
                                                {11, 0},
                                                0},
                                           Case{"unanswered_lookup_skipped",
                                                {A, B},
                                                {0, 1},
                                                10,
                                                {0, 0},
                                                0,
                                                {0},
                                                0,
                                                {b},
                                                "fw.bin",
                                                0,
                                                0,
                                                0,
                                                {0, 0},
                                                0},
                                           Case{"child_killed_is_12",
                                                {A, B},
                                                {10, 10},
                                                10,
                                                {0, 0},
                                                0,
                                                {12},
                                                12,
                                                {a},
                                                "fw.bin",
                                                0,
                                                0,
                                                0,
                                                {0, 0},
                                                0},
                                           Case{"child_exit_99_is_a_status",
                                                {A, B},
                                                {10, 10},
                                                10,
                                                {0, 0},
                                                0,
                                                {99},
                                                99,
                                                {a},
                                                "fw.bin",
                                                0,
                                                0,
                                                0,
                                                {0, 0},
                                                0}),
                         [](const ::testing::TestParamInfo<Case> &p) {
                           return std::string(p.param.name);
                         });

TEST(WorkerSuffix, no_room_for_the_suffix_is_refused) {
  ScriptedEnv env;
  env.list[0] = A;
  env.secVal[0] = SRVR_SECURE;
  for (auto [type, len] : {std::pair{1, 251}, std::pair{2, 247}}) {
    char src[TC_SRC_FILE_SIZE];
    memset(src, 'n', sizeof src);
    src[len] = '\0';
    reqSecureType = type;
    EXPECT_EQ(tftpDownload(src, "/tmp/x", "/tmp/.x.vfy", type, 0, env), TFTP_BAD_REQUEST);
    EXPECT_EQ(strlen(src), static_cast<size_t>(len)) << "the name is left as it was";
  }
  EXPECT_TRUE(env.servers.empty());
  // One character less fits exactly.
  char src[TC_SRC_FILE_SIZE];
  memset(src, 'n', sizeof src);
  src[246] = '\0';
  env.outcomes = {0};
  EXPECT_EQ(tftpDownload(src, "/tmp/x", "/tmp/.x.vfy", 2, 0, env), 0);
  EXPECT_EQ(strlen(src), 254u);
}

TEST(WorkerArgs, priority_text_and_address) {
  struct Capture : ScriptedEnv {
    std::string priority;
    int runTransfer(char *const argv[]) override {
      priority = argv[5];
      EXPECT_STREQ(argv[4], "/tmp/dst");
      return 0;
    }
  } cap;
  cap.list[0] = A;
  cap.secVal[0] = SRVR_NONSECURE;
  cap.retval = SRVR_NONSECURE;
  char src[TC_SRC_FILE_SIZE] = "f";
  EXPECT_EQ(tftpDownload(src, "/tmp/dst", "/tmp/.dst.vfy", 0, -7, cap), 0);
  EXPECT_EQ(cap.priority, "-7");
}

}  // namespace
}  // namespace tftpd
