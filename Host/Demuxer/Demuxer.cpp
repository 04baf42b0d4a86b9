#include "Host/Demuxer/Demuxer.h"

#include <memory>
#include <vector>

#include "Host/Demuxer/DemuxerInput.h"

namespace Yoruna {
namespace Host {

DemuxerException::~DemuxerException() noexcept {}

Demuxer::~Demuxer() {}

namespace {

// The raw stream of one input stream. It holds a reference to the input's state, so the
// AVFormatContext and the codec contexts stay valid while any decoder uses the stream.
class RawStream final : public Core::RefCounted<Proc::IStreamRaw> {
  public:
    RawStream(const std::shared_ptr<detail::DemuxerInput>& input, unsigned index)
        : m_input(input), m_index(index) {}

    void Initialize(const Core::Property&) override {}
    Core::Property GetSettings() const override { return Core::Property(""); }
    avTime GetDuration() const override { return m_input->GetDuration(m_index); }
    avTime GetPosition() override { return m_input->GetPosition(m_index); }
    intrusive_ptr<IData> ReadStream() override { return Read(); }
    void RequestSeek(avTime target, intrusive_ptr<Proc::IStream>) override {
        m_input->RequestSeek(m_index, target);
    }
    bool DoSeek() override { return m_input->DoSeek(m_index); }
    bool GetSeekResult() override { return true; }
    intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const override {
        return m_input->GetDescription(m_index);
    }
    Core::Property GetStatistic() const override { return m_input->GetStatistic(m_index); }
    void Terminate() override { m_input->Terminate(m_index); }
    bool IsTerminated() const override { return m_input->IsTerminated(m_index); }
    void ReleaseInternalData() override { m_input->ReleaseInternalData(m_index); }
    intrusive_ptr<IDataPacket> Read() override { return m_input->Read(m_index); }
    MediaType GetMediaType() const override { return m_input->GetMediaType(m_index); }

  private:
    const std::shared_ptr<detail::DemuxerInput> m_input;
    const unsigned m_index;
};

// The demuxer object holds its streams (so GetStream gives the same object every time) and the
// streams hold the input's state, not this object, so there is no reference cycle.
class DemuxerImpl final : public Core::RefCounted<Demuxer> {
  public:
    explicit DemuxerImpl(const std::shared_ptr<detail::DemuxerInput>& input) : m_input(input) {
        const unsigned count = m_input->GetStreamCount();
        m_streams.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            m_streams.push_back(intrusive_ptr<Proc::IStreamRaw>(new RawStream(m_input, i)));
        }
    }

    unsigned GetStreamCount() const override { return m_input->GetStreamCount(); }
    intrusive_ptr<Proc::IStreamRaw> GetStream(unsigned index) const override {
        return index < m_streams.size() ? m_streams[index] : intrusive_ptr<Proc::IStreamRaw>();
    }
    const AVFormatContext* GetFormatContext() const override { return m_input->GetFormatContext(); }
    unsigned long long GetSeekCount() const override { return m_input->GetSeekCount(); }

  private:
    const std::shared_ptr<detail::DemuxerInput> m_input;
    std::vector<intrusive_ptr<Proc::IStreamRaw>> m_streams;
};

}  // namespace

intrusive_ptr<Demuxer> Demuxer::Open(const std::string& path, const DemuxerOptions& options) {
    const std::shared_ptr<detail::DemuxerInput> input =
        std::make_shared<detail::DemuxerInput>(path, options);
    return intrusive_ptr<Demuxer>(new DemuxerImpl(input));
}

}  // namespace Host
}  // namespace Yoruna
