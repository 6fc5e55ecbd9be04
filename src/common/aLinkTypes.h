#pragma once

#include "aPacket.h"

/// Link status values; only kLinkRunning counts as connected.
#define kLinkStopped 0
#define kLinkStarting 1
#define kLinkRunning 2
#define kLinkStopping 3
#define kLinkSyncing 4
#define kLinkInvalid 5
#define kLinkIOError 6
#define kLinkDeliveryError 8

/// Link types of the table entries (the transports' linkType numbering).
#define kLinkTypeStream 0
#define kLinkTypeUSB 1
#define kLinkTypeTCPIP 2
#define kLinkTypeSerial 3
#define kLinkTypeAFlux 4
#define kLinkTypeAFluxLast 7

/// Consumes an inbound packet when it returns true; runs on whichever thread
/// reads the link: its reader, or a caller reading its own reply.
typedef bool (*aLinkPacketFilterProc)(const aPacket* packet, void* reference);

/// The engine's link record, the sharing server and the packet log are owned
/// by their own modules; users hold them only by pointer.
typedef struct aLink aLink;
typedef struct aServer aServer;
typedef struct aPacketLog aPacketLog;
