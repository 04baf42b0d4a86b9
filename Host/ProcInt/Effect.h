// The host's effect interfaces and the effect factory that decoders ask for a resampler.
// An effect is used by one thread at a time.
#pragma once

#include <string>

#include "Host/ConfInt/FormatCodec.h"
#include "Host/CoreInt/RefCount.h"
#include "Host/MediaTypes/Data.h"

namespace Yoruna {
namespace Proc {

class YORUNA_API IEffect : public virtual IRefCountable {
  public:
    ~IEffect() override;
    // Forgets buffered audio (the resampler's delay).
    virtual void Reset() = 0;
};

class YORUNA_API IOneInputEffect : public virtual IEffect {
  public:
    ~IOneInputEffect() override;
};

class YORUNA_API IOneInputEffectAudio : public virtual IOneInputEffect {
  public:
    ~IOneInputEffectAudio() override;
    // Converts the block in place: `data` is replaced by the converted block (which may be the
    // same object when nothing needs converting). A block of 0 samples can come out while the
    // effect fills its delay.
    virtual void Process(intrusive_ptr<IDataAudio>& data) = 0;
};

class YORUNA_API IResample : public virtual IOneInputEffectAudio {
  public:
    ~IResample() override;
    static const std::string CLASS_ID;
    // Sample format, rate and channel layout of the blocks Process gives out.
    virtual void SetOutputFormat(const intrusive_ptr<const Conf::IFormatCodecAudio>& format) = 0;
};

class YORUNA_API IEffectFactory : public virtual IRefCountable {
  public:
    ~IEffectFactory() override;
    // Null when the factory has no effect of that class and implementation.
    virtual intrusive_ptr<IOneInputEffectAudio> CreateEffectAudio(const std::string& classId,
                                                                  const std::string& implName) = 0;
};

// The host's own factory: IResample::CLASS_ID with ImplNames::DEFAULT gives a libswresample
// resampler.
YORUNA_API intrusive_ptr<IEffectFactory> CreateEffectFactory();

}  // namespace Proc
}  // namespace Yoruna
