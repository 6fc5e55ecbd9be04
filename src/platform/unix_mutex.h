#pragma once
#include "aError.h"

/// A non-recursive mutex with a diagnostic name of at most 255 characters.
typedef struct aMutex aMutex;

/// New mutex; null when the name has 256 characters or more, memory runs out
/// or the system refuses. A null name gives an empty one.
aMutex* aMutex_Create(const char* name);

/// The mutex's name; null for a null mutex.
const char* aMutex_Identifier(const aMutex* mutex);

aErr aMutex_Lock(aMutex* mutex);
/// aErrBusy when another thread holds the mutex.
aErr aMutex_TryLock(aMutex* mutex);
aErr aMutex_Unlock(aMutex* mutex);

/// Frees the mutex whatever the system answers, and nulls the caller's
/// pointer; it must not be held or awaited by another thread.
aErr aMutex_Destroy(aMutex** mutex);
