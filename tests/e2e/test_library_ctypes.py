"""libvorlestan.so from a foreign-function interface: Python's ctypes finds the
procedural calls by their plain C names and drives a simulated device."""
import ctypes
import os
import socket

import pytest

from conftest import BINARY_DIR, DEVICE_NET
from test_server_limits import sanitizer

LIBRARY = os.path.join(BINARY_DIR, "libvorlestan.so")
TCPIP = 2
SERIAL = 0x2181F0EE
CMD_SYSTEM = 3
OPTION_GET = 0x40
SPECIFIER_REQUEST = 0x20


class LinkSpec(ctypes.Structure):
    _fields_ = [("type", ctypes.c_uint32), ("serialNumber", ctypes.c_uint32), ("module", ctypes.c_uint32),
                ("router", ctypes.c_uint32), ("routerSerialNumber", ctypes.c_uint32), ("model", ctypes.c_uint32),
                ("ipAddress", ctypes.c_uint32), ("ipPort", ctypes.c_uint32), ("rest", ctypes.c_char * 96)]


class Packet(ctypes.Structure):
    _fields_ = [("marker", ctypes.c_uint16), ("bytesAdded", ctypes.c_uint8), ("address", ctypes.c_uint8),
                ("dataSize", ctypes.c_uint8), ("data", ctypes.c_uint8 * 28)]


FILTER = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.POINTER(Packet), ctypes.c_void_p)


@pytest.fixture
def lib():
    if sanitizer():
        # A sanitized library needs its runtime loaded before it, which an
        # ordinary interpreter does not do.
        pytest.skip("the library of a %s build cannot be loaded into Python" % sanitizer())
    lib = ctypes.CDLL(LIBRARY)
    lib.aError_GetErrorText.restype = ctypes.c_char_p
    lib.aVersion_GetString.restype = ctypes.c_char_p
    lib.aDiscovery_FindModule.restype = ctypes.POINTER(LinkSpec)
    lib.aDiscovery_FindModule.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32]
    lib.aLinkSpec_Destroy.argtypes = [ctypes.POINTER(ctypes.POINTER(LinkSpec))]
    lib.aLink_CreateTCPIP.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint16]
    lib.aLink_CreateTCPIP.restype = ctypes.c_int32
    lib.aLink_GetStatus.argtypes = [ctypes.c_int32]
    lib.aLink_GetStatus.restype = ctypes.c_uint32
    lib.aLink_Destroy.argtypes = [ctypes.POINTER(ctypes.c_int32)]
    lib.aPacket_CreateWithData.restype = ctypes.POINTER(Packet)
    lib.aPacket_CreateWithData.argtypes = [ctypes.c_uint8, ctypes.c_size_t, ctypes.POINTER(ctypes.c_uint8)]
    lib.aPacket_Destroy.argtypes = [ctypes.POINTER(ctypes.POINTER(Packet))]
    lib.aLink_PutPacket.argtypes = [ctypes.c_int32, ctypes.POINTER(Packet)]
    lib.aLink_AwaitFirst.restype = ctypes.POINTER(Packet)
    lib.aLink_AwaitFirst.argtypes = [ctypes.c_int32, FILTER, ctypes.c_void_p, ctypes.c_uint64]
    lib.aUEI_IsReply.restype = ctypes.c_bool
    lib.aUEI_IsReply.argtypes = [ctypes.POINTER(Packet)] + [ctypes.c_uint8] * 4
    lib.aUEI_RetrieveInt.restype = ctypes.c_uint32
    lib.aUEI_RetrieveInt.argtypes = [ctypes.POINTER(ctypes.c_uint8)]
    return lib


def test_plain_names_and_no_internals(lib):
    assert lib.aVersion_GetString() == b"2.12.4"
    assert [lib.aError_GetErrorText(code) for code in (0, 3, 25, 1000)] == \
        [b"aErrNone", b"aErrNotFound", b"aErrConnection", b"aErrUnknown"]
    # The platform layer, the packet queue and the transports' helpers stay inside.
    for internal in ("aMutex_Create", "aPacketFifo_Create", "aTime_GetMSTicks", "cobs_encode",
                     "aLink_Init", "_aLink_GetModel", "aMulticastResponder_Create"):
        assert not hasattr(lib, internal), internal


def get_system32(lib, link, module, option):
    """One get of a 32-bit option of the system entity, answered within a second."""
    request = (ctypes.c_uint8 * 3)(CMD_SYSTEM, option | OPTION_GET, SPECIFIER_REQUEST)
    packet = lib.aPacket_CreateWithData(module, 3, request)
    assert packet
    try:
        assert lib.aLink_PutPacket(link, packet) == 0
    finally:
        lib.aPacket_Destroy(ctypes.byref(packet))
    wanted = FILTER(lambda p, _ref: lib.aUEI_IsReply(p, module, CMD_SYSTEM, option, 0))
    reply = lib.aLink_AwaitFirst(link, wanted, None, 1000)
    assert reply, f"no answer to option {option}"
    try:
        assert reply.contents.dataSize == 7
        return lib.aUEI_RetrieveInt(ctypes.cast(ctypes.byref(reply.contents.data, 3), ctypes.POINTER(ctypes.c_uint8)))
    finally:
        lib.aPacket_Destroy(ctypes.byref(reply))


def test_discover_connect_and_read_the_simulated_device(lib, sim_factory):
    sim = sim_factory(DEVICE_NET, SERIAL, "-m", "19", "--version", "2.10.4")
    spec = lib.aDiscovery_FindModule(TCPIP, SERIAL, 0)
    assert spec, "the simulated device was not found"
    found = spec.contents
    assert (found.type, found.serialNumber, found.model, found.ipPort) == (TCPIP, SERIAL, 19, sim.port)
    assert socket.inet_ntoa(found.ipAddress.to_bytes(4, "little")) == DEVICE_NET
    module = found.module
    link = ctypes.c_int32(lib.aLink_CreateTCPIP(SERIAL, found.ipAddress, found.ipPort))
    assert lib.aLinkSpec_Destroy(ctypes.byref(spec)) == 0 and not spec
    assert link.value != 0
    old_id = link.value
    try:
        assert lib.aLink_GetStatus(link) == 2
        assert get_system32(lib, link, module, 9) == SERIAL
        version = get_system32(lib, link, module, 7)
        assert (version >> 28, (version >> 24) & 0xF, version & 0xFFFFFF) == (2, 10, 4)
    finally:
        assert lib.aLink_Destroy(ctypes.byref(link)) == 0
    assert link.value == 0
    # The id is gone: a stale id finds nothing rather than freed memory.
    assert lib.aLink_GetStatus(old_id) == 5  # kLinkInvalid


def test_errors_come_back_as_values(lib, netns):
    assert not lib.aDiscovery_FindModule(TCPIP, 0x0BADF00D, 0)
    empty = ctypes.POINTER(LinkSpec)()
    assert lib.aLinkSpec_Destroy(ctypes.byref(empty)) == 2  # aErrParam
    assert lib.aLink_CreateTCPIP(0x0BADF00D, int.from_bytes(socket.inet_aton(DEVICE_NET), "little"), 9) == 0
