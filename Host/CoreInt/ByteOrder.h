// Integers of a given byte order read from bytes at any address: the headers of a file lie at
// whatever offset the file puts them. libavutil's AV_RB32 and its kin read through a pointer to
// the integer's type, which is undefined behaviour where the bytes do not lie on that type's
// alignment (the sanitizers report it); these read byte by byte, which compilers turn into one
// load where the machine allows it. Header only; no state.
#pragma once

#include <cstdint>

namespace Yoruna {
namespace Bytes {

inline uint16_t ReadBE16(const uint8_t* p) {
    return static_cast<uint16_t>(static_cast<unsigned>(p[0]) << 8 | p[1]);
}

inline uint32_t ReadBE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline uint32_t ReadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
}

}  // namespace Bytes
}  // namespace Yoruna
