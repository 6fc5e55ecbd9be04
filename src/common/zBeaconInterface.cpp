/*
 * Serializes changes to CZMQ's process-wide beacon interface setting behind one mutex. The set
 * functions validate the text, start the library, take the lock and set the interface; the caller
 * then makes its beacon and releases with unlock or restoreAndUnlock. The backup path copies the
 * current setting into a function-local string before overwriting it, and restoring writes that
 * string back. The mutex is taken and released by separate calls, so each successful locking call
 * must be paired with one release on the same thread.
 */
#include "zBeaconInterface.h"
#include "zPlumbing.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <mutex>
#include <string>

#include "aDebugging.h"

namespace {

std::mutex _interfaceLock;

std::string& backupInterface() {
    // Built once on first use; reserving up front lets later assignments of short interface text
    // reuse the same buffer.
    static std::string text = [] {
        std::string s;
        s.reserve(_BACKUP_CAPACITY);
        return s;
    }();
    return text;
}

}  // namespace

bool zBeaconInterface_isValid(const char* interfaceText) {
    if (!interfaceText) return false;
    if (interfaceText[0] == '\0' || std::strcmp(interfaceText, "*") == 0) return true;
    in_addr address;
    return inet_pton(AF_INET, interfaceText, &address) == 1;
}

bool zBeaconInterface_setAndLock(const char* interfaceText) {
    // Validation comes before locking, so a rejected call leaves the mutex free and the caller
    // must not unlock.
    if (!zBeaconInterface_isValid(interfaceText)) {
        aDebug_Printf(aDEBUG_BEACON, "zBeaconInterface_setAndLock: invalid interface\n");
        return false;
    }
    zSys_Init();
    _interfaceLock.lock();
    zsys_set_interface(interfaceText);
    aDebug_Printf(aDEBUG_BEACON, "zBeaconInterface: set \"%s\"\n", interfaceText);
    return true;
}

void zBeaconInterface_unlock() {
    _interfaceLock.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* interfaceText) {
    if (!zBeaconInterface_isValid(interfaceText)) return false;
    zSys_Init();
    _interfaceLock.lock();
    // The current text is copied out before zsys_set_interface replaces it.
    backupInterface() = zsys_interface();
    zsys_set_interface(interfaceText);
    aDebug_Printf(aDEBUG_BEACON, "zBeaconInterface: set \"%s\", saved \"%s\"\n", interfaceText,
                  backupInterface().c_str());
    return true;
}

void zBeaconInterface_restoreAndUnlock() {
    zsys_set_interface(backupInterface().c_str());
    _interfaceLock.unlock();
}

const char* zBeaconInterface_get() {
    return zsys_interface();
}

const char* zBeaconInterface_getAndLock() {
    // Returns with the lock held; the caller releases it with zBeaconInterface_unlock.
    _interfaceLock.lock();
    return zsys_interface();
}

const char* zBeaconInterface_getBackup() {
    return backupInterface().c_str();
}

const char* zBeaconInterface_getBackupAndLock() {
    _interfaceLock.lock();
    return backupInterface().c_str();
}
