/*
 * Wraps a compressed packet in a reference-counted data object and reuses the AVPacket structs
 * between objects. Create takes a struct from the recycler, or allocates one when there is none,
 * builds the object around it and then moves the caller's references in; the destructor hands the
 * struct back. The microsecond times are stored as passed, never derived from the packet.
 */
#include "Host/MediaTypes/DataFF.h"

#include "Core/Interfaces/Exceptions.h"
#include "Host/MediaTypes/DataImpl.h"
#include "Host/MediaTypes/Recycler.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {

namespace {

typedef MediaTypes::Recycler<Proc::SafeAVPacket, &av_packet_unref> PacketRecycler;

class DataPacket final : public MediaTypes::DataImpl<IDataPacket> {
  public:
    DataPacket(Proc::SafeAVPacket packet, avTime time, avTime decodeTime, avTime duration,
               bool keyFrame)
        : m_packet(std::move(packet)), m_decodeTime(decodeTime), m_keyFrame(keyFrame) {
        m_time = time;
        m_duration = duration;
    }
    ~DataPacket() override { PacketRecycler::Give(std::move(m_packet)); }

    avTime GetDecodeTime() const override { return m_decodeTime; }
    bool IsKeyFrame() const override { return m_keyFrame; }
    const AVPacket* GetAVPacket() const override { return m_packet.get(); }

  private:
    Proc::SafeAVPacket m_packet;
    avTime m_decodeTime;
    bool m_keyFrame;
};

}  // namespace

intrusive_ptr<IDataPacket> DataPacketFF::Create(AVPacket* packet, avTime time, avTime decodeTime,
                                                avTime duration, bool keyFrame) {
    Proc::SafeAVPacket owned = PacketRecycler::Get().Take();
    if (!owned) {
        owned.reset(av_packet_alloc());
    }
    if (!owned) {
        YORUNA_THROW(Core::MemoryException("Unable to allocate memory", 0));
    }
    // The packet is taken only once nothing can fail: on a throw the caller still owns it.
    intrusive_ptr<DataPacket> data(
        new DataPacket(std::move(owned), time, decodeTime, duration, keyFrame));
    // A null packet gives an object with the passed times and no payload.
    if (packet != nullptr) {
        // The move overwrites its destination without releasing it, so the struct must be blank
        // here. The cast is sound because the AVPacket itself is not const and nobody else holds
        // the object yet.
        av_packet_move_ref(const_cast<AVPacket*>(data->GetAVPacket()), packet);
    }
    return data;
}

}  // namespace Yoruna
