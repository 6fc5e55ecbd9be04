#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// Package bits of the diagnostic logger, as the -X help text lists them.
enum LogPackage : uint32_t {
    DEBUG_ALWAYS = 0x00000000,
    DEBUG_Updater = 0x00000001,
    DEBUG_History = 0x00000002,
    DEBUG_Attributes = 0x00000004,
    DEBUG_BirdFile = 0x00000008,
    DEBUG_Network_Legacy = 0x00000010,
    DEBUG_ServerComm = 0x00000020,
    DEBUG_Network = 0x00000100,
    DEBUG_Network_SR = 0x00000200,
    DEBUG_Network_FIRM = 0x00000400,
    DEBUG_NXPSerial = 0x00001000,
    DEBUG_NXPSerial_E = 0x00002000,
    DEBUG_NXPSerial_SR = 0x00004000,
    DEBUG_APP = 0x00010000,
    DEBUG_iMXSerial = 0x10000000,
};

// Process-wide diagnostic logger, switched on per package bit (-X).
// Package 0 is always written. Nothing is written until an output is set.
class Log {
public:
    static void SetOutput(FILE* stream);
    // Appends to the named file from now on (the logger owns and closes it).
    // False, with the output unchanged, when it cannot be opened.
    static bool SetOutputFile(const char* path);
    static FILE* Output();
    static void ActivatePackage(uint32_t mask);
    static void DeactivatePackage(uint32_t mask);
    static uint32_t PackageMask();
    static bool IsActive(uint32_t package);

    // Starts every line the calling thread writes from now on with tag (a
    // fleet run's worker gives its device's "[40F5849A] "); "" for none.
    static void SetThreadTag(const std::string& tag);

    // Formats into a 2048-byte buffer (cut to 2047 characters) and writes it
    // as it stands (after the thread's tag at the start of a line): no
    // newline, no flush.
    static void log(uint32_t package, const char* format, ...) __attribute__((format(printf, 2, 3)));
};
