// Tagged logging. All state is process-wide and fixed-size; nothing is allocated.
#include "secd_common/sec_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace {

struct LevelInfo {
  const char *tag;
  int priority;
};

// The position is the LogLevel value, because levelInfo indexes with it.
constexpr LevelInfo kLevels[] = {
    {"<TYPE ?!>", LOG_NOTICE},  // 0 never prints; index kept for the table's shape
    {"GENR", LOG_NOTICE},      {"VERB", LOG_DEBUG},   {"INFO", LOG_INFO}, {"DBUG", LOG_DEBUG},
    {"SYSL", LOG_NOTICE},      {"WARN", LOG_WARNING}, {"EROR", LOG_ERR},
};
constexpr LevelInfo kUnknownLevel = {"<TYPE ?!>", LOG_NOTICE};

// Starting at level 0 makes a log_print before the first log_setContext print nothing.
struct Context {
  int level = 0;
  const char *file = "";
  int line = 0;
  const char *function = "";
};

char progName[LOG_PROG_NAME_SIZE];
// Kept apart from lineBuf because buildTaggedLine reads this while it writes lineBuf, and snprintf
// must not overlap its own arguments.
char msgBuf[LOG_MSG_SIZE];
char lineBuf[LOG_LINE_SIZE];
int showSource, verbose, info, debug, toSyslog;
Context context;

// A level beyond the enum, such as 8, is not dropped: its line goes out at LOG_NOTICE, with "<TYPE
// ?!>" as the tag where a tag is shown.
const LevelInfo &levelInfo(int level) {
  if (level >= 1 && level <= LOG_LVL_EROR) return kLevels[level];
  return kUnknownLevel;
}

bool isDropped(int level) {
  return (level == LOG_LVL_VERB && !verbose) || (level == LOG_LVL_INFO && !info) ||
         (level == LOG_LVL_DBUG && !debug);
}

void emit(int priority, const char *text) {
  if (toSyslog) {
    // The fixed "%s" keeps percent signs in a finished text from being read as conversions.
    syslog(priority, "%s", text);
  } else {
    fputs(text, stdout);
    fflush(stdout);
  }
}

// The syslog forms leave out progName, and without show-source only WARN and EROR carry their tag:
// EROR gives "prog:EROR:fn: text" on standard output and "EROR:fn: text" on syslog. A line cut at
// 511 characters loses its newline.
void buildTaggedLine(const LevelInfo &li) {
  const Context &c = context;
  const bool tagged = c.level == LOG_LVL_WARN || c.level == LOG_LVL_EROR;
  if (showSource && toSyslog) {
    snprintf(lineBuf, sizeof lineBuf, "%s:%s[%d]:%s: %s\n", li.tag, c.file, c.line, c.function,
             msgBuf);
  } else if (showSource) {
    snprintf(lineBuf, sizeof lineBuf, "%s:%s:%s[%d]:%s: %s\n", progName, li.tag, c.file, c.line,
             c.function, msgBuf);
  } else if (toSyslog && tagged) {
    snprintf(lineBuf, sizeof lineBuf, "%s:%s: %s\n", li.tag, c.function, msgBuf);
  } else if (toSyslog) {
    snprintf(lineBuf, sizeof lineBuf, "%s: %s\n", c.function, msgBuf);
  } else if (tagged) {
    snprintf(lineBuf, sizeof lineBuf, "%s:%s:%s: %s\n", progName, li.tag, c.function, msgBuf);
  } else {
    snprintf(lineBuf, sizeof lineBuf, "%s:%s: %s\n", progName, c.function, msgBuf);
  }
}

}  // namespace

extern "C" {

const char *log_setProgName(const char *name) {
  if (name == nullptr) return nullptr;
  if (name == progName) return progName;  // copying onto itself would overlap
  // An empty name is accepted, and the next line printed by log_print then replaces it with "pid_"
  // and the process id.
  snprintf(progName, sizeof progName, "%s", name);
  return progName;
}

const char *log_getProgName(void) {
  return progName;
}

void log_setShowSource(int v) {
  showSource = v > 0;
}
void log_setVerbose(int v) {
  verbose = v > 0;
}
void log_setInfo(int v) {
  info = v > 0;
}
void log_setDebug(int v) {
  debug = v > 0;
}
void log_setSyslog(int v) {
  toSyslog = v == 1;
}
void log_enableVerbose(int v) {
  verbose = v == 1;
}
void log_enableDebug(int v) {
  debug = v == 1;
}
void log_enableSyslog(int v) {
  toSyslog = v == 1;
}
int log_getVerbose(void) {
  return verbose;
}
int log_getInfo(void) {
  return info;
}
int log_getDebug(void) {
  return debug;
}

void log_setContext(int level, const char *file, int line, const char *function) {
  if (isDropped(level)) {
    context.level = 0;  // file, line and function keep their earlier values
    return;
  }
  // The context stays set after log_print, so a second log_print without a new context repeats
  // this level and place.
  context = Context{level, file, line, function};
}

void log_print(const char *fmt, ...) {
  if (fmt == nullptr || context.level == 0) return;
  const LevelInfo &li = levelInfo(context.level);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msgBuf, sizeof msgBuf, fmt, ap);
  va_end(ap);
  // The substitute name is stored even when the chosen line form does not show it.
  if (progName[0] == '\0')
    snprintf(progName, sizeof progName, "pid_%d", static_cast<int>(getpid()));
  buildTaggedLine(li);
  emit(li.priority, lineBuf);
}

// Ignores the context and the drop flags, so the text goes out whatever level was set last.
void log_raw(const char *fmt, ...) {
  if (fmt == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(lineBuf, sizeof lineBuf, fmt, ap);
  va_end(ap);
  emit(LOG_NOTICE, lineBuf);
}

int log_named(const char *fmt, ...) {
  if (fmt == nullptr) return 0;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(lineBuf, sizeof lineBuf, fmt, ap);
  va_end(ap);
  if (toSyslog) {
    syslog(LOG_NOTICE, "%s", lineBuf);
  } else {
    // No pid substitute is made here: while progName is empty, the output starts with a bare
    // colon.
    printf("%s:%s", progName, lineBuf);
    fflush(stdout);
  }
  return 0;
}

// The arguments are still evaluated at the call, so their side effects happen.
void log_trace(const char *, ...) {}

}  // extern "C"
