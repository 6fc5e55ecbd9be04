#pragma once


/// Handle of one thread running a procedure with one pointer argument.
typedef struct aThread aThread;
typedef void* (*aThreadProc)(void* argument);

/// Starts a thread; null when memory or the system refuses.
aThread* aThread_Create(aThreadProc procedure, void* argument);

/// Waits for the thread to end, frees the handle and nulls the caller's
/// pointer; returns the join's error number (0 on success, EINVAL for no handle).
int aThread_Destroy(aThread** thread);

/// Makes the creations after the next `skip` ones fail, `count` of them, as
/// when the system refuses a thread: lets tests reach the failure paths of
/// the callers. Process-wide; (0, 0) turns it off.
void aThread_RefuseCreations(int skip, int count);

/// Gives way to other threads for 5 microseconds.
void aThread_Yield();
