// A host program built against the installed tree only: a stream over a parent, a description
// and a property, through the installed headers and libraries.
#include <cstdio>

#include "Core/Interfaces/Property.h"
#include "Host/ConfInt/FormatCodec.h"
#include "Host/CoreInt/RefCount.h"
#include "Host/CoreInt/Statistics.h"
#include "Proc/Interfaces/StreamBaseImpl.h"

using namespace Yoruna;

namespace {

// A video stream that yields nothing, over a parent given by the host.
class EmptyStream
    : public Core::RefCounted<Proc::StreamImpl<Proc::IStreamRaw, Proc::IDecoderVideo>> {
  public:
    using Base = Core::RefCounted<Proc::StreamImpl<Proc::IStreamRaw, Proc::IDecoderVideo>>;
    using Base::Base;
    void Initialize(const Core::Property&) override {}
    Core::Property GetSettings() const override { return Core::Property(""); }
    intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodec() const override {
        return Conf::IFormatCodecVideo::Create();
    }
    Core::Property GetStatistic() const override { return Core::MakeStatistics("s", 0, 0); }

  protected:
    intrusive_ptr<IDataVideo> ReadInternal() override { return nullptr; }
    void RequestSeekInternal(avTime, intrusive_ptr<Proc::IStream>) override {}
    bool DoSeekInternal() override { return true; }
};

}  // namespace

int main() {
    Core::Property settings("");
    settings.SetChildT<bool>("installed", true);
    try {
        EmptyStream stream(nullptr);
        return 1;
    } catch (const std::invalid_argument&) {
        // A null parent is refused, with the host's call stack in the message.
    }
    std::printf("%s %s\n", Conf::IFormatCodec::DECODER_FFMPEG_IMPL.c_str(),
                settings["installed"].GetBool() ? "ok" : "wrong");
    return settings["installed"].GetBool() ? 0 : 1;
}
