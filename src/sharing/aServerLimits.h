#pragma once
// The sharing server's limits and timing; a program sets its limits with
// aServer_SetLimits (aServer.h).

// Signal byte on the broker's pipe that forgets every request in flight.
#define SERVER_SIGNAL_FLUSH 5

// A byte string pooled for the device holds at most this many packets;
// longer ones are dropped rather than held without end.
#define SERVER_POOL_MAX_PACKETS 4096

// Network connections served at once (a connection beyond is closed at
// once, so those already connected keep being served), and requests one
// client may have waiting for the device (beyond, its requests are dropped
// and time out on its side).
#define SERVER_DEFAULT_MAX_CLIENTS 64
#define SERVER_DEFAULT_MAX_OUTSTANDING 16

// Largest frame a client may send: far above a packet, and room for the
// CURVE handshake's commands, which pass through the same limit.
#define SERVER_MAX_FRAME 1024
// A connection that has not finished its handshake within this is closed.
#define SERVER_HANDSHAKE_MS 2000
// Clients that neither talk nor answer heartbeats are taken as gone.
#define SERVER_HEARTBEAT_MS 1000
#define SERVER_HEARTBEAT_TIMEOUT_MS 3000

// How long each thread waits per poll, and how long a stop waits on a
// thread's pipe (milliseconds).
#define SERVER_POLL_MS 1000
#define SERVER_STOP_TIMEOUT_MS 250
// How long the sync worker waits for each answer packet of the device; a
// request left unanswered costs only requests to the same module address.
#define SERVER_ANSWER_TIMEOUT_MS 2000
