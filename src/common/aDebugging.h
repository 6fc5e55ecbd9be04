#pragma once
#include <cstdint>


/// Library diagnostics are printed only while the switch is on and the area's
/// bit is set; nothing in the library changes the defaults (off, 0).
extern bool aVorlestanDebuggingEnable;
extern uint32_t aVorlestanDebuggingLevel;

/// Areas of aVorlestanDebuggingLevel.
#define aDEBUG_LINK 0x1
#define aDEBUG_PACKETS 0x2
#define aDEBUG_SERVER 0x4
#define aDEBUG_MULTICAST 0x8
#define aDEBUG_DISCOVERY 0x10
#define aDEBUG_CLIENT 0x20
#define aDEBUG_MODULE 0x40
#define aDEBUG_BEACON 0x200
#define aDEBUG_USB 0x400

/// True when diagnostics of the given area are on.
bool aDebug_Enabled(uint32_t area);

/// Prints one diagnostic to standard error and flushes it, when the area is on.
void aDebug_Printf(uint32_t area, const char* format, ...) __attribute__((format(printf, 2, 3)));
