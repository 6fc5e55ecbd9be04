#pragma once

// The CZMQ beacon interface is one process-wide setting; every beacon user
// takes this guard, sets the interface, creates its beacon and only then
// lets go, so that no other user changes the setting in between.

// Minimum bytes reserved for the saved interface text.
#define _BACKUP_CAPACITY 100

// Validates the text (dotted IPv4, empty or "*"), takes the lock and sets
// the interface. False, without locking, for invalid text.
bool zBeaconInterface_setAndLock(const char* interfaceText);

// Releases the lock.
void zBeaconInterface_unlock();

// As setAndLock, but first saves the current setting as the backup.
bool zBeaconInterface_backupSetAndLock(const char* interfaceText);

// Restores the backup setting and releases the lock.
void zBeaconInterface_restoreAndUnlock();

// The current CZMQ interface setting; the second takes the lock first.
const char* zBeaconInterface_get();
const char* zBeaconInterface_getAndLock();

// The saved backup text; the second takes the lock first.
const char* zBeaconInterface_getBackup();
const char* zBeaconInterface_getBackupAndLock();

// True for text that may be set: a dotted IPv4 address, empty, or "*".
bool zBeaconInterface_isValid(const char* interfaceText);
