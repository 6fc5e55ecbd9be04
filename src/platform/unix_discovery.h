#pragma once
#include <cstdint>

#include "discoverInternal.h"

/// The host side of the networked device discovery: one request to
/// 232.2.2.2:9888 per IPv4 interface (or on the given one), then every reply
/// on port 9889 until none comes for 2 s or the callback stops.
uint8_t aDiscovery_EnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface);

/// Every device of vendor 0x24FF with product bit 15 clear that opens and
/// has an eight-digit hexadecimal serial string; model is the product's low byte.
/// The USB transport implements it.
uint8_t aDiscovery_EnumerateUSB(aDiscoveryModuleFoundProc callback, void* ref);
