/*
 * The monotonic clock in milliseconds, for deadlines and measured durations: it never
 * steps when the wall clock is set.
 */
#ifndef SECD_COMMON_SEC_CLOCK_H
#define SECD_COMMON_SEC_CLOCK_H

#include <stdint.h>

#include "secd_common/sec_export.h"

SEC_BEGIN_DECLS

SEC_EXPORT int64_t secClock_monoMs(void);

SEC_END_DECLS

#endif
