#pragma once

// A request that the running update workflows stop, made by a signal handler
// (or any thread) and polled by the loops it concerns. Process-wide, as the
// signals that ask for it are. Two levels: first the waits that only watch a
// device (its restart after the reboot request, the check after it) end;
// then the transfers stop as well.
enum class StopLevel : int { NONE = 0, WAITS = 1, TRANSFERS = 2 };

// Raises the request to level (never lowers it); safe in a signal handler.
void _request_stop(StopLevel level);
// Back to no request, for a new run.
void _clear_stop_request();
bool _stop_waits_requested();
bool _stop_transfers_requested();
