/*
 * Numbers given on a command line.
 */
#ifndef SECD_COMMON_SEC_NUM_H
#define SECD_COMMON_SEC_NUM_H

#include <stdint.h>

#include "secd_common/sec_export.h"

SEC_BEGIN_DECLS

/*
 * 1 and the value in *out when text is a decimal integer from lo to hi: blanks before it
 * and a sign are taken, as strtoll takes them, but nothing after it. Otherwise 0 (empty,
 * no digits, anything after the digits, out of range or of int64_t) and *out unchanged.
 */
SEC_EXPORT int secNum_parse(const char *text, int64_t lo, int64_t hi, int64_t *out);

SEC_END_DECLS

#endif
