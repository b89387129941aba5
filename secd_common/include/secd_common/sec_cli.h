/*
 * What every program of the system answers on its command line, in one form: -h or
 * --help prints the program's usage text on standard output, --version prints
 * "PROGRAM VERSION". Where in its arguments a program looks for them is its own.
 */
#ifndef SECD_COMMON_SEC_CLI_H
#define SECD_COMMON_SEC_CLI_H

#include "secd_common/sec_export.h"

SEC_BEGIN_DECLS

/* "PROGRAM VERSION" and a line end on standard output. */
SEC_EXPORT void secCli_version(const char *program);

/*
 * 1 when arg is -h, --help or --version and was answered (the program then exits 0);
 * 0 for any other argument, NULL included, with nothing printed.
 */
SEC_EXPORT int secCli_answer(const char *arg, const char *program, const char *usage);

SEC_END_DECLS

#endif
