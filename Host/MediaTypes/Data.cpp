#include "Host/MediaTypes/Data.h"

namespace Yoruna {

// Key functions: the data interfaces' type information lives in this library, so that a
// plug-in's dynamic_cast between them agrees with the host's.
IData::~IData() = default;
IDataPacket::~IDataPacket() = default;
IDataAudio::~IDataAudio() = default;
IDataVideo::~IDataVideo() = default;
IDataSubtitle::~IDataSubtitle() = default;

}  // namespace Yoruna
