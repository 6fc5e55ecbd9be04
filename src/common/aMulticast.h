#pragma once
#include <cstddef>
#include <cstdint>

// One UDP multicast endpoint: a sender to a group and port, or a receiver
// bound to the port and joined to the group on an interface.
typedef struct aMulticast aMulticast;

// A new endpoint, or null. An interface (network order) of 0 or loopback
// means 127.0.0.1. A receiver whose port is taken gives null, which is how
// callers tell a free port from a used one.
aMulticast* aMulticast_Create(uint32_t networkInterface, const char* group, uint16_t port, bool isSender);

// Sends one datagram to the group; the byte count, -1 on failure, -2 for a
// null endpoint, -3 for a receiver.
int aMulticast_Send(aMulticast* endpoint, const uint8_t* data, size_t length);

// Receives one datagram, waiting up to 1 s; the byte count, -1 on failure or
// time-out, -2 for a null endpoint, -3 for a sender.
int aMulticast_Receive(aMulticast* endpoint, uint8_t* buffer, size_t size);

// The endpoint's socket, for a caller that waits on it among others; -1 for null.
int aMulticast_Descriptor(const aMulticast* endpoint);

// Closes the socket, frees the endpoint and nulls the pointer; -2 for null.
int aMulticast_Destroy(aMulticast** endpoint);
