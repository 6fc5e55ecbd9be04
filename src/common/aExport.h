#pragma once

// The shared library is built with hidden visibility: only what is marked
// here is its interface. VORLESTAN_API marks a class or a single function;
// VORLESTAN_API_BEGIN and VORLESTAN_API_END enclose the declarations of a
// procedural header, every one of which is interface.
#define VORLESTAN_API __attribute__((visibility("default")))
#define VORLESTAN_API_BEGIN _Pragma("GCC visibility push(default)")
#define VORLESTAN_API_END _Pragma("GCC visibility pop")
