/*
 * Tagged logging: one process-wide facility writing "tag:function: message" lines to
 * standard output or to syslog.
 *
 * Not reentrant: one set of buffers and one current context serve the whole process.
 * Never call it from a signal handler. The file and function texts given to
 * log_setContext are kept by pointer, so pass texts that live as long as the process
 * (string literals). Every flag starts at 0: lines go to standard output, without
 * file and line, and VERB, INFO and DBUG lines are dropped.
 *
 * A log statement is log_setContext(...) followed at once by log_print(...); SEC_LOG
 * makes both calls.
 */
#ifndef SECD_COMMON_SEC_LOG_H
#define SECD_COMMON_SEC_LOG_H

#include "secd_common/sec_export.h"

SEC_BEGIN_DECLS

typedef enum LogLevel {
  LOG_LVL_GENR = 1, /* untagged unless show-source; syslog LOG_NOTICE */
  LOG_LVL_VERB = 2, /* dropped unless verbose; LOG_DEBUG */
  LOG_LVL_INFO = 3, /* dropped unless info; LOG_INFO */
  LOG_LVL_DBUG = 4, /* dropped unless debug; LOG_DEBUG */
  LOG_LVL_SYSL = 5, /* LOG_NOTICE */
  LOG_LVL_WARN = 6, /* LOG_WARNING */
  LOG_LVL_EROR = 7  /* LOG_ERR */
} LogLevel;

enum {
  LOG_PROG_NAME_SIZE = 64, /* program name buffer, at most 63 characters */
  LOG_MSG_SIZE = 256,      /* a formatted message is cut to 255 characters */
  LOG_LINE_SIZE = 512      /* a finished line is cut to 511 characters */
};

#define SEC_LOG_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* Program name. A null name changes nothing and returns null; otherwise the first 63
 * characters are kept and the stored buffer is returned. */
SEC_EXPORT const char *log_setProgName(const char *name);
/* The stored program name; never null, possibly empty. */
SEC_EXPORT const char *log_getProgName(void);

/* Flag setters: the "set" forms store 1 for v > 0 (syslog: v == 1), the "enable" forms
 * store 1 only for v == 1. */
SEC_EXPORT void log_setShowSource(int v);
SEC_EXPORT void log_setVerbose(int v);
SEC_EXPORT void log_setInfo(int v);
SEC_EXPORT void log_setDebug(int v);
SEC_EXPORT void log_setSyslog(int v);
SEC_EXPORT void log_enableVerbose(int v);
SEC_EXPORT void log_enableDebug(int v);
SEC_EXPORT void log_enableSyslog(int v);
SEC_EXPORT int log_getVerbose(void);
SEC_EXPORT int log_getInfo(void);
SEC_EXPORT int log_getDebug(void);

/* Sets the context of the next log_print. The drop flags are read here, not later. */
SEC_EXPORT void log_setContext(int level, const char *file, int line, const char *function);
/* One tagged line with the current context; nothing when the level is 0 or fmt null. */
SEC_EXPORT void log_print(const char *fmt, ...) SEC_LOG_PRINTF(1, 2);
/* The formatted text alone, no prefix and no newline added. */
SEC_EXPORT void log_raw(const char *fmt, ...) SEC_LOG_PRINTF(1, 2);
/* The text after "progname:" on standard output, alone on syslog. Returns 0. */
SEC_EXPORT int log_named(const char *fmt, ...) SEC_LOG_PRINTF(1, 2);
/* Accepts a format and arguments and does nothing at all. */
SEC_EXPORT void log_trace(const char *fmt, ...) SEC_LOG_PRINTF(1, 2);

SEC_END_DECLS

/* One log statement with a fixed source line number. */
#define SEC_LOG(level, file, line, ...)                \
  do {                                                 \
    log_setContext((level), (file), (line), __func__); \
    log_print(__VA_ARGS__);                            \
  } while (0)

#endif
