/* Symbol visibility for the project's shared libraries: everything is hidden unless marked. */
#ifndef SECD_COMMON_SEC_EXPORT_H
#define SECD_COMMON_SEC_EXPORT_H

#define SEC_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define SEC_BEGIN_DECLS extern "C" {
#define SEC_END_DECLS }
#else
#define SEC_BEGIN_DECLS
#define SEC_END_DECLS
#endif

/* Compile-time layout checks usable from C11 and C++. */
#ifdef __cplusplus
#define SEC_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SEC_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#endif
