#pragma once
/**
 * @file aLinkTypes.h
 * @brief Link status values and the types the link calls share.
 */
#include <stdbool.h>

#include "aPacket.h"

/// @name Link status values (aLink_GetStatus); only kLinkRunning counts as connected.
///@{
#define kLinkStopped 0        ///< made, not started, or stopped
#define kLinkStarting 1       ///< threads starting
#define kLinkRunning 2        ///< running and in step with the device
#define kLinkStopping 3       ///< stopping
#define kLinkSyncing 4        ///< finding the packet boundaries again
#define kLinkInvalid 5        ///< no such link, or no stream
#define kLinkIOError 6        ///< the stream failed
#define kLinkDeliveryError 8  ///< no link at all (the object layer's answer)
///@}

/// @name Link types of the engine's table (numbered as linkType).
///@{
#define kLinkTypeStream 0     ///< a stream the caller supplied (aLink_Create)
#define kLinkTypeUSB 1        ///< USB
#define kLinkTypeTCPIP 2      ///< TCP/IP
#define kLinkTypeSerial 3     ///< serial port
#define kLinkTypeAFlux 4      ///< first of the sharing-server client types
#define kLinkTypeAFluxLast 7  ///< last of the sharing-server client types
///@}

/// Consumes an inbound packet when it returns true; runs on whichever thread
/// reads the link (its reader, or a caller reading its own reply). The
/// packet is valid only during the call.
typedef bool (*aLinkPacketFilterProc)(const aPacket* packet, void* reference);

/// The engine's link record; programs address links by id, never by this.
typedef struct aLink aLink;
/// A sharing server (aServer.h), owned by the program that made it or by the
/// link it was attached to.
typedef struct aServer aServer;
/// A link's packet log; reached through the aLink_PacketDebug_ calls.
typedef struct aPacketLog aPacketLog;
