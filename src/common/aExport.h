#pragma once

/**
 * @file aExport.h
 * @brief What the shared library exports, and C linkage for its procedural
 * headers.
 *
 * The library is built with hidden visibility: only declarations marked here
 * are its interface. VORLESTAN_API marks a class or a single function;
 * VORLESTAN_API_BEGIN and VORLESTAN_API_END enclose the declarations of a
 * procedural header, every one of which is interface and has C linkage, so
 * C programs and foreign-function interfaces find the calls by their plain
 * names. C++ callers write the same code either way.
 */

#if defined(__GNUC__) || defined(__clang__)
/** Exports a class or a function from the shared library. */
#define VORLESTAN_API __attribute__((visibility("default")))
/** Keeps a nested helper of an exported class out of the shared library's interface. */
#define VORLESTAN_LOCAL __attribute__((visibility("hidden")))
/// @cond
#define VORLESTAN_VISIBILITY_PUSH_ _Pragma("GCC visibility push(default)")
#define VORLESTAN_VISIBILITY_POP_ _Pragma("GCC visibility pop")
/// @endcond
#else
#define VORLESTAN_API
#define VORLESTAN_LOCAL
#define VORLESTAN_VISIBILITY_PUSH_
#define VORLESTAN_VISIBILITY_POP_
#endif

#ifdef __cplusplus
/** Opens a block of exported declarations with C linkage. */
#define VORLESTAN_API_BEGIN extern "C" { VORLESTAN_VISIBILITY_PUSH_
/** Closes the block that VORLESTAN_API_BEGIN opened. */
#define VORLESTAN_API_END VORLESTAN_VISIBILITY_POP_ }
#else
#define VORLESTAN_API_BEGIN VORLESTAN_VISIBILITY_PUSH_
#define VORLESTAN_API_END VORLESTAN_VISIBILITY_POP_
#endif
