// Node types and statuses: the codes the inventory keeps and the device side
// derives from what devices report. A header of their own so that device
// access needs nothing of the node tree.
#pragma once

#include <cstdint>

namespace korven {

// Node type: kind | family | origin.
inline constexpr int32_t NT_MARSK = 0x00FF;
inline constexpr int32_t NT_NONE = 0;
inline constexpr int32_t NT_TAG = 1;
inline constexpr int32_t NT_CLUSTER = 2;
inline constexpr int32_t NT_SINGLE_CORE = 3;
inline constexpr int32_t NT_ANDROID = 4;
inline constexpr int32_t NT_CLUSTER_CORE = 5;
inline constexpr int32_t NT_BIG_MARSK = 0x0F00;
inline constexpr int32_t NT_BIG_CLUSTER = 0x100;
inline constexpr int32_t NT_BIG_CORE_BOARD = 0x200;
inline constexpr int32_t NT_BIG_ANDROID = 0x400;
inline constexpr int32_t NT_BORN_MARSK = 0xF000;
inline constexpr int32_t NT_BORN_SCAN = 0x1000;
inline constexpr int32_t NT_BORN_MANUAL = 0x2000;

// Node status.
inline constexpr int8_t NS_IP_ERROR = -1;
inline constexpr int8_t NS_NONE = 0;
inline constexpr int8_t NS_CHECK_IN = 1;
inline constexpr int8_t NS_CHECK_OK = 2;
inline constexpr int8_t NS_RELAX = 3;
inline constexpr int8_t NS_INTASK = 4;
inline constexpr int8_t NS_REBOOTING = 5;
inline constexpr int8_t NS_SHUTDOWN = 6;
inline constexpr int8_t NS_NET_ERROR = 7;
inline constexpr int8_t NS_DELETED = 8;

}  // namespace korven
