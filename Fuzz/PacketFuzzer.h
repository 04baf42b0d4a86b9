// The driver of the packet fuzz targets (video_packet_fuzzer, audio_packet_fuzzer,
// subtitle_packet_fuzzer): parses the input as a Script (PacketScript.h), builds a ScriptedParent
// with the codec that the first byte picks from the medium's table, builds the real decoded stream
// over it and plays the script's steps on it (reads, seeks with their flushes, releases with the
// reopen at the next read, position and statistic queries), then reads on to the end. Every item
// that comes out is read in full, so that a buffer smaller than its item's format says is an
// AddressSanitizer finding. Exceptions of the plug-in's types are outcomes; crashes, leaks, hangs
// and sanitizer reports are findings. Single-threaded: libavcodec is held to one thread, so that
// a run is repeatable and fast (threads are the ThreadSanitizer lane's job).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Host/CoreInt/Types.h"
#include "Host/MediaTypes/Data.h"
#include "Proc/Interfaces/Stream.h"

namespace Yoruna {
namespace Fuzz {

// The medium's decoded stream comes from the plug-in's own factory of that medium (Export.h), so
// that the targets fuzz what the host gets.
struct PacketTarget {
    MediaType mediaType;
    // Reads every byte of an item that the stream delivered.
    std::function<void(const IData&)> touch;
};

// Quiets FFmpeg and holds libavcodec to one thread; call from LLVMFuzzerInitialize.
void InitializeFuzzing();

// One run of a packet fuzz target.
void RunPacketScript(const PacketTarget& target, const uint8_t* data, size_t size);

// Sums every byte of `size` bytes at `data`, so that the read cannot be optimised away.
uint32_t TouchBytes(const uint8_t* data, size_t size);
// Reads both ends of each of `rows` rows of `width` bytes, `stride` apart: a buffer shorter or
// narrower than that is an AddressSanitizer finding, at a cost that does not grow with the width.
void TouchRows(const uint8_t* data, ptrdiff_t stride, int width, int rows);

}  // namespace Fuzz
}  // namespace Yoruna
