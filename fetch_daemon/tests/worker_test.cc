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
#include "server_list.h"
#include "transfer_watch.h"
#include "trust.h"

namespace tftpd {
namespace {

// A forked child's exit status cannot be negative, so -1 stays apart from each exit code a script
// may list, 99 among them.
constexpr int kForkFails = -1;

// A job for the worker: the remote name, the two LOCALs, the secure type and priority.
Job MakeJob(const char *src, const char *plain, const char *staged, int secureType, int priority) {
  // snprintf cuts a text that is too long for its field and still ends it with a zero byte, so a
  // test on lengths has to read the field back with strlen to be sure what went in.
  Job job;
  snprintf(job.msg.srcFile, sizeof job.msg.srcFile, "%s", src);
  snprintf(job.dest.plainLocal, sizeof job.dest.plainLocal, "%s", plain);
  snprintf(job.dest.stagedLocal, sizeof job.dest.stagedLocal, "%s", staged);
  // The secure type is stored twice: in the message, as the requester sent it, and in the job
  // itself. The tests read the job's copy after the fetch, where the worker may have put it back
  // to TC_SECURE_NONE, as for an illegal type.
  job.msg.secureType = secureType;
  job.secureType = secureType;
  job.msg.priority = priority;
  return job;
}

// Plays the worker's surroundings without network, child processes or real pauses. buildList and
// classify fill the globals the worker reads, runTransfer notes its arguments and hands out the
// next scripted outcome, and the remaining calls are counted. The counts and lists grow over the
// life of one object, so a test that fetches twice with it sees the sum of both.
struct ScriptedEnv : WorkerEnv {
  uint32_t list[2] = {};
  int32_t secVal[2] = {};
  // Trusted unless a test says otherwise, which WorkerSuffix relies on: with another verdict no
  // suffix would be wanted and the length limit would not be reached.
  int retval = SRVR_SECURE;
  std::deque<int> outcomes;  // one per transfer; kForkFails for a failed fork
  std::vector<std::string> servers, remotes, locals;
  unsigned sleptSeconds = 0;
  int interims = 0, timeoutsShown = 0;

  // Both slots of the global are written, zeros included, so an address from the test before
  // cannot stay behind in the second one. A zero slot stands for no server.
  int buildList() override {
    tftpList[0] = list[0];
    tftpList[1] = list[1];
    return 0;
  }
  // The value per server and the verdict returned are scripted apart because the worker uses them
  // for different things: the first decides whether a server is tried, the second whether a suffix
  // is added. In encrypted_nonsecure_first they differ: the first server is SRVR_NONSECURE, the
  // verdict is SRVR_SECURE, and that server is still asked for the .enc.sgn name.
  int classify() override {
    srvrSecVal[0] = secVal[0];
    srvrSecVal[1] = secVal[1];
    return retval;
  }
  // The argument order checked here is program, -s, server, remote name, local name, priority,
  // then the null that ends the list for exec.
  int runTransfer(const Job &, char *const argv[]) override {
    EXPECT_STREQ(argv[0], "/sbin/tftp");
    EXPECT_STREQ(argv[1], "-s");
    EXPECT_EQ(argv[6], nullptr);
    servers.push_back(argv[2]);
    remotes.push_back(argv[3]);
    locals.push_back(argv[4]);
    // front() on an empty deque is undefined, so a transfer too many is reported as a failure and
    // given a made-up exit status.
    if (outcomes.empty()) {
      ADD_FAILURE() << "more transfers than scripted";
      return 1;
    }
    const int o = outcomes.front();
    outcomes.pop_front();
    // A failed fork returns -1 with the reason in errno, so both are set, as the real call would
    // leave them.
    if (o == kForkFails) errno = EAGAIN;
    return o;
  }
  // Adds up the seconds instead of waiting, so the disk-full cases with 12 seconds of pauses
  // finish at once.
  void sleepSeconds(unsigned s) override { sleptSeconds += s; }
  void interimReply(Job &) override { ++interims; }
  void showTimeout() override { ++timeoutsShown; }
};

// inet_addr gives the addresses in network byte order. The worker has to turn them back into the
// dotted texts that the cases compare with.
const uint32_t A = inet_addr("127.0.0.2"), B = inet_addr("127.0.0.3");
// A slot of srvrTimedOut holding this value makes the worker pass over that server at first; 0
// means no mark.
constexpr int32_t kMark = static_cast<int32_t>(kTimedOutMark);

// Unnamed fields are zero: no marks, no sleeps, no secure type, nothing fetched.
struct Case {
  const char *name;
  uint32_t list[2];
  int32_t secVal[2] = {};
  int retval;
  int32_t marksBefore[2] = {};
  int secureType = TC_SECURE_NONE;
  // Running out early and having some left over both fail the test, so the length of this list
  // fixes the exact number of transfers.
  std::vector<int> outcomes = {};  // the transfer program's exits, in order
  int status;
  // The servers in the order they were tried, repeats included: a, b, a is a second pass that
  // starts again at the first.
  std::vector<std::string> servers = {};
  const char *remote = nullptr;  // name asked for, or null when no transfer
  // Each new pass over the servers costs 4 seconds. One server with its disk full three times and
  // then a success gives 3 pauses, 12 in all; with two servers the step from a to b is free and
  // the return to a costs 4.
  unsigned slept = 0;
  // An interim reply is expected for each disk-full outcome, also for the last one that ends the
  // fetch. The timeout is shown where both servers ended in TFTP_TIMED_OUT; a single
  // TFTP_TIMED_OUT_KERNEL shows none.
  int interims = 0, timeoutsShown = 0;
  // A mark set by a timeout stays when the other server then delivers, and stays when no transfer
  // ran at all. It is gone after a file-not-found answer and after both servers have timed out.
  int32_t marksAfter[2] = {};
  // Also decides which local name the test expects: not zero means the staged file, zero the
  // destination itself.
  int reqSecureAfter = TC_SECURE_NONE;
  // Matters when the disk is full: root's fetch goes on to a fourth transfer, while uid 1000 is
  // ended after the third.
  int64_t uid = 0;  // the requester: root unless named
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
  // The marks are globals that outlive a fetch, so each case sets both; otherwise one case's
  // timeout would make the next one skip a server.
  srvrTimedOut[0] = c.marksBefore[0];
  srvrTimedOut[1] = c.marksBefore[1];
  Job job = MakeJob("fw.bin", "/tmp/fw.bin", "/tmp/.fw.bin.vfy", c.secureType, -3);
  job.caller.uid = c.uid;
  const int status = tftpDownload(job, env);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(env.servers, c.servers);
  // With no transfer the loop would check nothing, so the comparison of the servers above is what
  // proves that none ran.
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
  EXPECT_EQ(job.secureType, c.reqSecureAfter);
}

const std::string a = "127.0.0.2", b = "127.0.0.3";

// One case to a line, so the cases read as a table.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Outcomes, WorkerTest,
    ::testing::Values(
        Case{.name = "signed_from_secure", .list = {A, 0}, .secVal = {SRVR_SECURE, 0}, .retval = SRVR_SECURE, .secureType = TC_SECURE_SIGNED, .outcomes = {TFTP_OK}, .status = TFTP_OK, .servers = {a}, .remote = "fw.bin.sgn", .reqSecureAfter = TC_SECURE_SIGNED},
        Case{.name = "encrypted_nonsecure_first", .list = {A, B}, .secVal = {SRVR_NONSECURE, SRVR_SECURE}, .retval = SRVR_SECURE, .secureType = TC_SECURE_ENCRYPTED, .outcomes = {TFTP_OK}, .status = TFTP_OK, .servers = {a}, .remote = "fw.bin.enc.sgn", .reqSecureAfter = TC_SECURE_ENCRYPTED},
        Case{.name = "illegal_secure_type", .list = {A, 0}, .secVal = {SRVR_SECURE, 0}, .retval = SRVR_SECURE, .secureType = 3, .outcomes = {TFTP_OK}, .status = TFTP_OK, .servers = {a}, .remote = "fw.bin"},
        Case{.name = "signed_but_nonsecure_is_20", .list = {A, 0}, .secVal = {SRVR_NONSECURE, 0}, .retval = SRVR_NONSECURE, .secureType = TC_SECURE_SIGNED, .outcomes = {TFTP_OK}, .status = TFTP_NO_SECURE_SERVER, .servers = {a}, .remote = "fw.bin"},
        Case{.name = "plain_never_suffixed", .list = {A, 0}, .secVal = {SRVR_SECURE, 0}, .retval = SRVR_SECURE, .outcomes = {TFTP_OK}, .status = TFTP_OK, .servers = {a}, .remote = "fw.bin"},
        Case{.name = "not_in_ctl_is_18", .list = {A, B}, .secVal = {SRVR_NOT_FOUND, SRVR_NOT_FOUND}, .retval = SRVR_NOT_FOUND, .status = TFTP_NOT_IN_CTL},
        Case{.name = "first_times_out_second_delivers", .list = {A, B}, .secVal = {SRVR_NONSECURE, SRVR_NONSECURE}, .retval = SRVR_NONSECURE, .outcomes = {TFTP_TIMED_OUT, TFTP_OK}, .status = TFTP_OK, .servers = {a, b}, .remote = "fw.bin", .marksAfter = {kMark, 0}},
        Case{.name = "marked_first_skipped_then_pass_retries_it", .list = {A, B}, .secVal = {SRVR_NONSECURE, SRVR_NONSECURE}, .retval = SRVR_NONSECURE, .marksBefore = {kMark, 0}, .outcomes = {TFTP_TIMED_OUT, TFTP_TIMED_OUT}, .status = TFTP_TIMED_OUT, .servers = {b, a}, .remote = "fw.bin", .slept = 4, .timeoutsShown = 1},
        Case{.name = "one_server_kernel_error_10", .list = {A, 0}, .secVal = {SRVR_NONSECURE, 0}, .retval = SRVR_NONSECURE, .outcomes = {TFTP_TIMED_OUT_KERNEL}, .status = TFTP_TIMED_OUT_KERNEL, .servers = {a}, .remote = "fw.bin"},
        Case{.name = "disk_full_three_times", .list = {A, 0}, .secVal = {SRVR_NONSECURE, 0}, .retval = SRVR_NONSECURE, .outcomes = {TFTP_DISK_FULL, TFTP_DISK_FULL, TFTP_DISK_FULL, TFTP_OK}, .status = TFTP_OK, .servers = {a, a, a, a}, .remote = "fw.bin", .slept = 12, .interims = 3},
        Case{.name = "another_users_disk_full_ends_after_three", .list = {A, 0}, .secVal = {SRVR_NONSECURE, 0}, .retval = SRVR_NONSECURE, .outcomes = {TFTP_DISK_FULL, TFTP_DISK_FULL, TFTP_DISK_FULL}, .status = TFTP_DISK_FULL, .servers = {a, a, a}, .remote = "fw.bin", .slept = 8, .interims = 3, .uid = 1000},
        Case{.name = "another_users_disk_full_two_servers", .list = {A, B}, .secVal = {SRVR_NONSECURE, SRVR_NONSECURE}, .retval = SRVR_NONSECURE, .outcomes = {TFTP_DISK_FULL, TFTP_DISK_FULL, TFTP_DISK_FULL}, .status = TFTP_DISK_FULL, .servers = {a, b, a}, .remote = "fw.bin", .slept = 4, .interims = 3, .uid = 1000},
        Case{.name = "disk_full_two_servers", .list = {A, B}, .secVal = {SRVR_NONSECURE, SRVR_NONSECURE}, .retval = SRVR_NONSECURE, .outcomes = {TFTP_DISK_FULL, TFTP_DISK_FULL, TFTP_OK}, .status = TFTP_OK, .servers = {a, b, a}, .remote = "fw.bin", .slept = 4, .interims = 2},
        Case{.name = "disk_full_then_second_not_in_ctl", .list = {A, B}, .secVal = {SRVR_NONSECURE, SRVR_NOT_FOUND}, .retval = SRVR_NONSECURE, .outcomes = {TFTP_DISK_FULL}, .status = TFTP_DISK_FULL, .servers = {a}, .remote = "fw.bin", .interims = 1},
        Case{.name = "other_failure_ends_at_once", .list = {A, B}, .secVal = {SRVR_NONSECURE, SRVR_NONSECURE}, .retval = SRVR_NONSECURE, .outcomes = {3}, .status = 3, .servers = {a}, .remote = "fw.bin"},
        Case{.name = "not_found_clears_marks", .list = {A, B}, .secVal = {SRVR_NONSECURE, SRVR_NONSECURE}, .retval = SRVR_NONSECURE, .marksBefore = {0, kMark}, .outcomes = {2}, .status = 2, .servers = {a}, .remote = "fw.bin"},
        Case{.name = "fork_failure_is_13", .list = {A, 0}, .secVal = {SRVR_NONSECURE, 0}, .retval = SRVR_NONSECURE, .outcomes = {kForkFails}, .status = TFTP_FORK_FAILED, .servers = {a}, .remote = "fw.bin"},
        Case{.name = "every_server_skipped_is_5", .list = {A, B}, .secVal = {SRVR_NONSECURE, SRVR_NOT_FOUND}, .retval = SRVR_NONSECURE, .marksBefore = {kMark, 0}, .status = TFTP_NO_TRANSFER, .marksAfter = {kMark, 0}},
        Case{.name = "unanswered_lookup_skipped", .list = {A, B}, .secVal = {0, 1}, .retval = SRVR_NONSECURE, .outcomes = {TFTP_OK}, .status = TFTP_OK, .servers = {b}, .remote = "fw.bin"},
        Case{.name = "child_killed_is_12", .list = {A, B}, .secVal = {SRVR_NONSECURE, SRVR_NONSECURE}, .retval = SRVR_NONSECURE, .outcomes = {TFTP_CHILD_KILLED}, .status = TFTP_CHILD_KILLED, .servers = {a}, .remote = "fw.bin"},
        Case{.name = "child_exit_99_is_a_status", .list = {A, B}, .secVal = {SRVR_NONSECURE, SRVR_NONSECURE}, .retval = SRVR_NONSECURE, .outcomes = {99}, .status = 99, .servers = {a}, .remote = "fw.bin"}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });
// clang-format on

TEST(WorkerVariant, remote_name_follows_type_trust_and_room) {
  // Type 3 with a trusted verdict is called illegal, but type -1 with an untrusted one gives
  // kPlainNoSecureServer, so the verdict counts before the type's legality. The length is that of
  // the name without its suffix.
  struct Row {
    int secureType, retval;
    size_t len;
    Variant want;
  };
  // clang-format off
  const Row rows[] = {
      {.secureType = TC_SECURE_NONE, .retval = SRVR_SECURE, .len = 6, .want = Variant::kPlain},
      {.secureType = TC_SECURE_NONE, .retval = SRVR_NONSECURE, .len = 254, .want = Variant::kPlain},
      {.secureType = TC_SECURE_SIGNED, .retval = SRVR_SECURE, .len = 6, .want = Variant::kSigned},
      {.secureType = TC_SECURE_ENCRYPTED, .retval = SRVR_SECURE, .len = 6, .want = Variant::kEncrypted},
      {.secureType = TC_SECURE_SIGNED, .retval = SRVR_NONSECURE, .len = 6, .want = Variant::kPlainNoSecureServer},
      {.secureType = TC_SECURE_ENCRYPTED, .retval = 1, .len = 6, .want = Variant::kPlainNoSecureServer},
      {.secureType = 3, .retval = SRVR_SECURE, .len = 6, .want = Variant::kPlainIllegalType},
      {.secureType = -1, .retval = SRVR_NONSECURE, .len = 6, .want = Variant::kPlainNoSecureServer},
      // The field holds 254 characters: ".sgn" fits after 250, ".enc.sgn" after 246.
      {.secureType = TC_SECURE_SIGNED, .retval = SRVR_SECURE, .len = 250, .want = Variant::kSigned},
      {.secureType = TC_SECURE_SIGNED, .retval = SRVR_SECURE, .len = 251, .want = Variant::kNoRoom},
      {.secureType = TC_SECURE_ENCRYPTED, .retval = SRVR_SECURE, .len = 246, .want = Variant::kEncrypted},
      {.secureType = TC_SECURE_ENCRYPTED, .retval = SRVR_SECURE, .len = 247, .want = Variant::kNoRoom},
  };
  // clang-format on
  for (const Row &r : rows) {
    EXPECT_EQ(chooseVariant(r.secureType, r.retval, r.len), r.want)
        << "type " << r.secureType << ", trust " << r.retval << ", length " << r.len;
  }
  EXPECT_STREQ(suffixOf(Variant::kSigned), ".sgn");
  EXPECT_STREQ(suffixOf(Variant::kEncrypted), ".enc.sgn");
  EXPECT_STREQ(suffixOf(Variant::kPlainNoSecureServer), "");
}

TEST(WorkerSuffix, no_room_for_the_suffix_is_refused) {
  ScriptedEnv env;
  env.list[0] = A;
  env.secVal[0] = SRVR_SECURE;
  // Each length is one too many for the 254 characters of the field: 251 + 4 for .sgn and 247 + 8
  // for .enc.sgn both make 255.
  for (auto [type, len] : {std::pair{1, 251}, std::pair{2, 247}}) {
    Job job = MakeJob(std::string(static_cast<size_t>(len), 'n').c_str(), "/tmp/x", "/tmp/.x.vfy",
                      type, 0);
    EXPECT_EQ(tftpDownload(job, env), TFTP_BAD_REQUEST);
    EXPECT_EQ(strlen(job.msg.srcFile), static_cast<size_t>(len)) << "the name is left as it was";
  }
  // The same env served both fetches, so this covers both: the refusal came before any transfer
  // was started.
  EXPECT_TRUE(env.servers.empty());
  // One character less fits exactly.
  Job job = MakeJob(std::string(246, 'n').c_str(), "/tmp/x", "/tmp/.x.vfy", 2, 0);
  env.outcomes = {0};
  EXPECT_EQ(tftpDownload(job, env), 0);
  // 246 + 8 = 254, which also shows that the worker appends the suffix to the job's own srcFile
  // and not to a copy.
  EXPECT_EQ(strlen(job.msg.srcFile), 254u);
}

TEST(WorkerArgs, priority_text_and_address) {
  // Overrides the scripted transfer, so no outcomes are needed. The priority is copied into a
  // string because the argument texts belong to the worker and need not outlive the call.
  struct Capture : ScriptedEnv {
    std::string priority;
    int runTransfer(const Job &, char *const argv[]) override {
      priority = argv[5];
      EXPECT_STREQ(argv[4], "/tmp/dst");
      return 0;
    }
  } cap;
  cap.list[0] = A;
  cap.secVal[0] = SRVR_NONSECURE;
  cap.retval = SRVR_NONSECURE;
  Job job = MakeJob("f", "/tmp/dst", "/tmp/.dst.vfy", 0, -7);
  EXPECT_EQ(tftpDownload(job, cap), 0);
  EXPECT_EQ(cap.priority, "-7");
}

}  // namespace
}  // namespace tftpd

namespace tftpd {
namespace {

// The daemon's bound on a transfer that does not move, on a scripted clock: looks every
// 100 ms for a minute, each state held for a stretch.
TEST(StallWatch, a_stopped_or_blocked_transfer_ends_within_the_deadline_whatever_it_is_sent) {
  using S = GroupState;
  struct Spell {
    const char *what;
    std::vector<std::pair<S, int64_t>> pattern;  // repeated: a state for so many ms
    // An upper bound, not the exact moment, so the watch may end the transfer earlier and still
    // pass.
    int64_t endsBy;                              // -1: never ended
  };
  const int64_t deadline = 6000;
  // Stopped time has to add up across moving spells: at 900 ms in each second, six seconds give
  // 5400 and the missing 600 come by 6600, within 7000. Blocked time has to start afresh once the
  // transfer moves: spells of 3000 ms add up to far more than 6000 in a minute, yet must not end
  // it.
  const Spell cases[] = {
      {"moving for a minute", {{S::kMoving, 1000}}, -1},
      {"stopped at once", {{S::kStopped, 1000}}, 6000},
      {"stopped and continued in turn", {{S::kStopped, 1000}, {S::kMoving, 1000}}, 12000},
      {"continued for a moment each second", {{S::kStopped, 900}, {S::kMoving, 100}}, 7000},
      {"blocked in short spells", {{S::kBlocked, 3000}, {S::kMoving, 100}}, -1},
      {"blocked for good", {{S::kBlocked, 1000}}, 6000},
  };
  for (const Spell &c : cases) {
    SCOPED_TRACE(c.what);
    StallWatch w(0, deadline);
    int64_t ended = -1, at = 0;
    // Goes round the pattern until the minute is over or the watch has ended the transfer. The
    // minute is checked between spells, so the last spell may run a little past it.
    for (size_t i = 0; at < 60000 && ended < 0; i = (i + 1) % c.pattern.size()) {
      for (int64_t t = 0; t < c.pattern[i].second && ended < 0; t += 100) {
        // The clock moves before the look, so the first look is at 100 ms and reports the state
        // held during the time just passed.
        at += 100;
        if (w.look(at, c.pattern[i].first)) ended = at;
      }
    }
    // A watch that never fires leaves ended at -1, which is below any bound, so the other branch
    // also asks for a value above 0.
    if (c.endsBy < 0)
      EXPECT_EQ(ended, -1);
    else
      EXPECT_TRUE(ended > 0 && ended <= c.endsBy) << ended;
  }
}

}  // namespace
}  // namespace tftpd
