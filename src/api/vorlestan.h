#pragma once
/**
 * @file vorlestan.h
 * @brief The whole library in one include: the procedural calls (C and C++)
 * and, in C++, the object layer.
 *
 * `#include <vorlestan/vorlestan.h>`, or any single header as
 * `#include <vorlestan/Module.h>`; the flat form `#include <Module.h>` works
 * too, since pkg-config and CMake give both include directories.
 */
#include "aDefs.h"
#include "aError.h"
#include "aExport.h"
#include "aLink.h"
#include "aLinkTypes.h"
#include "aPacket.h"
#include "aServer.h"
#include "aStream.h"
#include "aUEI.h"
#include "aVersion.h"
#include "discover.h"

#ifdef __cplusplus
#include "Entity.h"
#include "Link.h"
#include "Module.h"
#include "aFluxConfig.h"
#include "autoGen_I2CClass_CPP.h"
#include "autoGen_SystemClass_CPP.h"
#endif
