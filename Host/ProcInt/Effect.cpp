// Key functions and constants of the effect interfaces.
#include "Host/ProcInt/Effect.h"

namespace Yoruna {
namespace Proc {

IEffect::~IEffect() {}
IOneInputEffect::~IOneInputEffect() {}
IOneInputEffectAudio::~IOneInputEffectAudio() {}
IResample::~IResample() {}
IEffectFactory::~IEffectFactory() {}

const std::string IResample::CLASS_ID = "resample";

}  // namespace Proc
}  // namespace Yoruna
