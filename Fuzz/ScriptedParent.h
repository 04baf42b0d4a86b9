// The parent of the packet fuzz targets: one elementary stream built from a Script, standing in
// for a stream of the host's demuxer. It owns what the demuxer would own for that stream (an
// AVFormatContext with one AVStream, the stream's codec context attached for StreamCodecContext,
// and the codec description with the run-time properties), and hands out the script's packets in
// order. A seek goes to the last key packet at or before the target (else the first packet), as
// the demuxer's does. The decoded stream under test holds a reference to it, so the FFmpeg state
// outlives the decoder. Single-threaded.
#pragma once

#include <string>

#include "Fuzz/PacketScript.h"
#include "Host/ConfInt/FormatCodec.h"
#include "Host/CoreInt/RefCount.h"
#include "Proc/FFWrapper/SafeTypes.h"
#include "Proc/Interfaces/Stream.h"

namespace Yoruna {
namespace Fuzz {

class ScriptedParent : public Core::RefCounted<Proc::IStreamRaw> {
  public:
    // `codec` is the decoder's codec; the script's numbers fill the codec parameters and the
    // description of `mediaType` (see PacketScript.h).
    ScriptedParent(const Script& script, MediaType mediaType, AVCodecID codec);
    ~ScriptedParent() override;

    void Initialize(const Core::Property&) override {}
    Core::Property GetSettings() const override { return Core::Property(""); }
    avTime GetDuration() const override { return m_script.duration; }
    avTime GetPosition() override;
    intrusive_ptr<IData> ReadStream() override { return Read(); }
    void RequestSeek(avTime target, intrusive_ptr<Proc::IStream> requester) override;
    bool DoSeek() override;
    bool GetSeekResult() override { return true; }
    intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const override {
        return m_description;
    }
    Core::Property GetStatistic() const override { return Core::Property("Scripted"); }
    void Terminate() override { m_terminated = true; }
    bool IsTerminated() const override { return m_terminated; }
    void ReleaseInternalData() override {}
    intrusive_ptr<IDataPacket> Read() override;
    MediaType GetMediaType() const override { return m_mediaType; }

  private:
    void Describe();

    const Script& m_script;
    const MediaType m_mediaType;
    Proc::SafeAVFormatContext m_format;
    Proc::SafeAVCodecContext m_codec;
    intrusive_ptr<Conf::IFormatCodec> m_description;
    size_t m_next = 0;
    avTime m_seekTarget = 0;
    bool m_terminated = false;
};

}  // namespace Fuzz
}  // namespace Yoruna
