// How fast a fetch goes, from what the last one from the same server learned of the
// path (path_record.h): the window it asks for, and the time-out it asks of the server.
#ifndef HANDSET_TFTP_WINDOW_PACING_H
#define HANDSET_TFTP_WINDOW_PACING_H

#include <cstdint>

#include "path_record.h"

namespace tftp {

// The window of a fetch, 1..bound (tftp.windowsize). Nothing remembered: kStartWindow,
// as many blocks as a handset alone on its link passes in a round trip or two (a
// firmware fetch after a boot is this one; a window of 16 cost it two thirds of a good
// link), yet not the largest: a crowd of first fetches from a windowed server bursts
// all at once, and at 128 they sent every block about twice, at 96 an eighth more. Remembered: half
// the last after a congested fetch (round trips over twice the path's own and 10 ms: a queue
// building); otherwise never below kStartWindow, since a loss without a queue is the radio's, not
// congestion, and a smaller window would only slow the next fetch; four times the last after a
// fetch that lost under 1 %, twice after a clean one (under 5 %), the same otherwise. Then lowered
// at random by up to a quarter (rnd: any random number; 0 keeps it), so handsets that fetch at once
// do not send their bursts in step; the record keeps the choice before that, so the lowering never
// adds up.
inline constexpr unsigned kStartWindow = 96;
inline constexpr unsigned kMinWindow = 4;
unsigned chooseWindow(unsigned bound, const PathFigures &path, uint32_t rnd);

// The block size of a fetch from a lock-step server, whose rate is a block per round
// trip: several times mtuBlock (tftp.blksize, sized to the MTU) as fragments, so that
// the round trip, paid per block, moves more. As many fragments as keep the chance of
// losing the block or its acknowledgement under a quarter at the loss remembered, at
// most kLockStepFragments; mtuBlock itself for a windowed server, with nothing
// remembered, when the path dropped fragments or met a queue, or when mtuBlock asks no
// option (512).
inline constexpr unsigned kLockStepFragments = 6;
unsigned chooseBlksize(unsigned mtuBlock, const PathFigures &path);

// The time-out asked of a server that takes a fine one, milliseconds: long enough that a
// block only waiting in a queue is not sent again (the remembered time-out, twice, plus
// the time the window takes to pass at the rate reached), never so short that the
// server's own give-up (its time-out doubling to 63 times this) comes before ours
// (giveUpMs), never so long that fewer than four of its resends (after 1, 3, 7 and 15
// times this) fit in our silence allowed: a lock-step server resends a lost block only
// on its own time-out. Nothing remembered: that longest, a twentieth of giveUpMs.
unsigned serverWaitMs(const PathFigures &path, unsigned window, unsigned blksize, int64_t giveUpMs,
                      unsigned maxMs);

}  // namespace tftp

#endif
