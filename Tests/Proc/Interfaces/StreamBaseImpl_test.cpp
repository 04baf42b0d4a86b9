// The stream base over a scripted parent, with a minimal derived stream whose ReadInternal hands
// out a queue of pictures.

#include "Proc/Interfaces/StreamBaseImpl.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Host/MediaTypes/DataFF.h"
#include "Tests/Proc/Interfaces/FakeRawStream.h"

namespace Yoruna {
namespace Proc {
namespace {

using Test::FakeRawStream;

// The tests tell pictures apart by pointer and by their times, so the 16x16 size is arbitrary.
intrusive_ptr<IDataVideo> MakePicture(avTime time, avTime duration) {
    intrusive_ptr<IDataVideo> picture = DataVideoFF::Create(Conf::PIX_FMT_YUV420P, 16, 16, 1, 1);
    picture->SetTime(time);
    picture->SetDuration(duration);
    return picture;
}

// Reads the queued items in order (null once they are used up, or for a queued null) and records
// the seek requests that reach it. Like the decoded streams, it yields nothing while terminated.
class ScriptedStream : public StreamImpl<IStreamRaw, IDecoderVideo> {
  public:
    explicit ScriptedStream(const intrusive_ptr<IStreamRaw>& parent) : StreamImpl(parent) {}

    std::deque<intrusive_ptr<IDataVideo>> items;
    // A set hook also skips the IsTerminated check in ReadInternal, so a hook that should react to
    // Terminate has to look at the flag itself.
    std::function<intrusive_ptr<IDataVideo>()> readHook;  // replaces the queue when set
    // Counted on entry, so calls that return null or throw count too. An unchanged count shows
    // that an item came from the read-ahead slot or that a position was already known.
    int readInternalCalls = 0;
    std::vector<avTime> seekTargets;
    // Kept for identity comparison and never dereferenced. They hold no reference, so a test has
    // to keep the requester alive until it has compared the pointer.
    std::vector<const IStream*> seekRequesters;

    long AddRef() const override { return m_refCount.AddRefImpl(); }
    long GetRefCount() const override { return m_refCount.GetRefCountImpl(); }
    long Release() const override {
        // The count is copied to a local because m_refCount is gone once the object has deleted
        // itself.
        const long n = m_refCount.ReleaseImpl();
        if (n == 0) {
            delete this;
        }
        return n;
    }
    void Initialize(const Core::Property&) override {}
    Core::Property GetSettings() const override { return Core::Property(""); }
    Core::Property GetStatistic() const override { return Core::Property(""); }
    intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodec() const override {
        return intrusive_ptr<const Conf::IFormatCodecVideo>();
    }

  protected:
    intrusive_ptr<IDataVideo> ReadInternal() override {
        ++readInternalCalls;
        if (readHook) {
            return readHook();
        }
        if (IsTerminated() || items.empty()) {
            return intrusive_ptr<IDataVideo>();
        }
        // A queued null is popped and returned like a picture, which lets a script put a gap
        // before further items.
        intrusive_ptr<IDataVideo> item = items.front();
        items.pop_front();
        return item;
    }
    // The target arrives here after the base has clamped it. The request is recorded and not
    // passed to the parent, and `items` stays as it is, so a read after the seek continues with
    // the next queued picture.
    void RequestSeekInternal(avTime target, intrusive_ptr<IStream> requester) override {
        seekTargets.push_back(target);
        seekRequesters.push_back(requester.get());
    }
    bool DoSeekInternal() override { return m_parentStream->DoSeek(); }

  private:
    RefCountImpl m_refCount;
};

class StreamBaseTest : public ::testing::Test {
  protected:
    StreamBaseTest() : parent(new FakeRawStream()), stream(new ScriptedStream(parent)) {}

    // Declared before `stream` because members are initialised in declaration order and the
    // stream's constructor takes the parent.
    intrusive_ptr<FakeRawStream> parent;
    intrusive_ptr<ScriptedStream> stream;
};

TEST_F(StreamBaseTest, PositionReadsOneItemAheadAndReadReturnsIt) {
    const intrusive_ptr<IDataVideo> first = MakePicture(100, 40);
    const intrusive_ptr<IDataVideo> second = MakePicture(140, 40);
    stream->items = {first, second};

    EXPECT_EQ(100, stream->GetPosition());  // the start of the item read ahead
    EXPECT_EQ(1, stream->readInternalCalls);
    EXPECT_EQ(100, stream->GetPosition());  // known now: no second read-ahead
    EXPECT_EQ(1, stream->readInternalCalls);

    EXPECT_EQ(first, stream->Read());
    EXPECT_EQ(1, stream->readInternalCalls);
    // 100 + 40 = 140 is also the start of `second`, so the unchanged call count is what shows that
    // the position was computed from the returned item and not by reading ahead.
    EXPECT_EQ(140, stream->GetPosition());  // the end of the item returned
    EXPECT_EQ(1, stream->readInternalCalls);

    EXPECT_EQ(intrusive_ptr<IData>(second), stream->ReadStream());
    EXPECT_EQ(180, stream->GetPosition());
}

TEST_F(StreamBaseTest, EmptyStreamHasNoPositionAndNullReadsLeaveThePosition) {
    EXPECT_EQ(AV_NOPTS_VALUE, stream->GetPosition());
    EXPECT_EQ(AV_NOPTS_VALUE, stream->GetPosition());
    EXPECT_EQ(2, stream->readInternalCalls);  // nothing was kept, so each query tries again
    EXPECT_FALSE(stream->Read());
    EXPECT_EQ(AV_NOPTS_VALUE, stream->GetPosition());

    stream->items = {MakePicture(0, 40)};
    ASSERT_TRUE(stream->Read());
    // The position is now 0 + 40 = 40, and the two null reads that follow must not reset it.
    EXPECT_EQ(40, stream->GetPosition());
    EXPECT_FALSE(stream->Read());
    EXPECT_FALSE(stream->Read());
    EXPECT_EQ(40, stream->GetPosition());
}

TEST_F(StreamBaseTest, FailedReadKeepsPositionAndReadAheadItem) {
    stream->items = {MakePicture(0, 40)};
    ASSERT_TRUE(stream->Read());
    stream->readHook = []() -> intrusive_ptr<IDataVideo> { throw std::runtime_error("decode"); };
    EXPECT_THROW(stream->Read(), std::runtime_error);
    // The throwing hook is still set, so this also shows that the query is answered from the known
    // position without calling ReadInternal.
    EXPECT_EQ(40, stream->GetPosition());
}

TEST_F(StreamBaseTest, ItemTimesThatCannotBeAddedDoNotOverflow) {
    const avTime max = std::numeric_limits<avTime>::max();
    // The first end would be max - 10 + 40, which is 30 past the largest avTime and undefined as a
    // signed addition, so the position stops at max.
    stream->items = {MakePicture(max - 10, 40), MakePicture(AV_NOPTS_VALUE, 40)};
    ASSERT_TRUE(stream->Read());
    EXPECT_EQ(max, stream->GetPosition());
    ASSERT_TRUE(stream->Read());  // no start: no known end, so the next query reads ahead
    EXPECT_EQ(AV_NOPTS_VALUE, stream->GetPosition());
}

// `duration` is what the parent reports, `target` what the caller asks for, and `expected` what
// RequestSeekInternal receives.
struct ClampCase {
    avTime duration;
    avTime target;
    avTime expected;
};

class StreamBaseClampTest : public StreamBaseTest,
                            public ::testing::WithParamInterface<ClampCase> {};

TEST_P(StreamBaseClampTest, RequestSeekClampsToDurationAndForgetsReadAhead) {
    const ClampCase& c = GetParam();
    parent->duration = c.duration;
    const intrusive_ptr<IDataVideo> first = MakePicture(0, 40);
    const intrusive_ptr<IDataVideo> afterSeek = MakePicture(500, 40);
    stream->items = {first, afterSeek};
    ASSERT_EQ(0, stream->GetPosition());  // `first` waits in the read-ahead slot

    const intrusive_ptr<IStream> requester(new FakeRawStream());
    stream->RequestSeek(c.target, requester);

    ASSERT_EQ(1u, stream->seekTargets.size());
    EXPECT_EQ(c.expected, stream->seekTargets[0]);
    EXPECT_EQ(requester.get(), stream->seekRequesters[0]);
    EXPECT_EQ(afterSeek, stream->Read());  // the read-ahead item was dropped
    // 500 + 40, from the item read after the seek. The position 0 known before the seek no longer
    // counts.
    EXPECT_EQ(540, stream->GetPosition());
}

// AV_NOPTS_VALUE is the most negative 64-bit value. As a duration it has to be recognised as
// unknown, or each target here would lie beyond it; as a target it ends at 0 like other negative
// ones. The limit is exclusive: 1000000 passes at a duration of 1000000, while 2000000 becomes
// 999999.
INSTANTIATE_TEST_SUITE_P(
    Targets, StreamBaseClampTest,
    ::testing::Values(ClampCase{1000000, 2000000, 999999},          // beyond: duration - 1
                      ClampCase{1000000, 1000000, 1000000},         // equal: unchanged
                      ClampCase{1000000, 400000, 400000},           // inside: unchanged
                      ClampCase{AV_NOPTS_VALUE, 5000000, 5000000},  // no duration: unchanged
                      ClampCase{1000000, -500000, 0},               // before the start: 0
                      ClampCase{1000000, AV_NOPTS_VALUE, 0},        // none: the start
                      ClampCase{std::numeric_limits<avTime>::max(),
                                std::numeric_limits<avTime>::max(),
                                std::numeric_limits<avTime>::max()}));

TEST_F(StreamBaseTest, SeekProtocolForwards) {
    parent->duration = 123456;
    EXPECT_EQ(123456, stream->GetDuration());
    parent->doSeekResult = false;
    EXPECT_FALSE(stream->DoSeek());
    parent->doSeekResult = true;
    EXPECT_TRUE(stream->DoSeek());
    EXPECT_EQ(2, parent->doSeeks);
    EXPECT_TRUE(stream->GetSeekResult());
}

TEST_F(StreamBaseTest, TerminateSetsOwnFlagFirstAndSeekRevives) {
    bool terminatedWhenParentWasTold = false;
    // Runs inside the parent's Terminate and samples the child's flag at that moment. It is true
    // only if the child set its own flag before calling the parent, so whatever reacts to the
    // parent's termination already sees the child as terminated.
    parent->onTerminate = [&] { terminatedWhenParentWasTold = stream->IsTerminated(); };
    const intrusive_ptr<IDataVideo> waiting = MakePicture(0, 40);
    const intrusive_ptr<IDataVideo> afterSeek = MakePicture(0, 40);
    stream->items = {waiting, afterSeek};
    ASSERT_EQ(0, stream->GetPosition());

    EXPECT_FALSE(stream->IsTerminated());
    stream->Terminate();
    EXPECT_TRUE(terminatedWhenParentWasTold);
    EXPECT_EQ(1, parent->terminates.load());
    EXPECT_TRUE(stream->IsTerminated());

    // The item already read ahead is still handed out; after it, nothing.
    EXPECT_EQ(waiting, stream->Read());
    // `afterSeek` is still queued, so this null comes from the terminated flag and not from an
    // empty queue.
    EXPECT_FALSE(stream->Read());
    EXPECT_TRUE(stream->IsTerminated());

    // A null requester is accepted. The request itself clears the flag, without a DoSeek call.
    stream->RequestSeek(0, intrusive_ptr<IStream>());
    EXPECT_FALSE(stream->IsTerminated());
    EXPECT_EQ(afterSeek, stream->Read());
}

TEST_F(StreamBaseTest, ReleaseInternalDataDropsReadAheadAndForwards) {
    const intrusive_ptr<IDataVideo> first = MakePicture(0, 40);
    const intrusive_ptr<IDataVideo> second = MakePicture(40, 40);
    stream->items = {first, second};
    ASSERT_EQ(0, stream->GetPosition());
    stream->ReleaseInternalData();
    EXPECT_EQ(1, parent->releases);
    // Had the slot survived, this read would return `first`.
    EXPECT_EQ(second, stream->Read());
}

TEST_F(StreamBaseTest, StreamHoldsItsParentUntilDestroyed) {
    // The fixture and its stream already hold references, so the test compares against this count
    // and not a fixed number.
    const long before = parent->GetRefCount();
    intrusive_ptr<ScriptedStream> other(new ScriptedStream(parent));
    EXPECT_EQ(before + 1, parent->GetRefCount());
    other.reset();
    EXPECT_EQ(before, parent->GetRefCount());
}

TEST(StreamBaseConstruction, NullParentIsRefused) {
    try {
        // Braces, because with parentheses this line would declare a function. The object may live
        // on the stack here since its constructor throws, so no reference count ever manages it.
        ScriptedStream stream{intrusive_ptr<IStreamRaw>()};
        FAIL() << "constructed without a parent";
    } catch (const std::invalid_argument& e) {
        // Only the start of the message is compared, as more text may follow the line break.
        const std::string prefix = "parentStream is NULL.\n";
        EXPECT_EQ(prefix, std::string(e.what()).substr(0, prefix.size()));
        // std::invalid_argument and boost::exception are unrelated types, so this cross-cast
        // succeeds only if the thrown object derives from both.
        const boost::exception* located = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(nullptr, located);
        const char* const* file = boost::get_error_info<boost::throw_file>(*located);
        ASSERT_NE(nullptr, file);
        EXPECT_EQ(std::string("Proc/Interfaces/StreamBaseImpl.h"), *file);
        EXPECT_NE(nullptr, boost::get_error_info<boost::throw_function>(*located));
    }
}

// Terminate takes no lock, so it reaches a stream whose Read is blocked inside ReadInternal, and
// that read sees the flag.
TEST_F(StreamBaseTest, TerminateFromAnotherThreadWhileReadRuns) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool sawTerminated = false;
    // Runs on the reader thread. The wait releases the mutex, so the main thread can take it while
    // Read is still in progress. If the flag is never seen, the hook returns a picture and the
    // null check at the end fails as well.
    stream->readHook = [&]() -> intrusive_ptr<IDataVideo> {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        // Bounded, so that a fault fails the test instead of hanging it.
        sawTerminated = changed.wait_for(lock, std::chrono::seconds(30),
                                         [&] { return stream->IsTerminated(); });
        return sawTerminated ? intrusive_ptr<IDataVideo>() : MakePicture(0, 40);
    };

    // Starts as a picture, so that a null afterwards proves that Read returned it.
    intrusive_ptr<IDataVideo> result = MakePicture(0, 1);
    std::thread reader([&] { result = stream->Read(); });
    bool readStarted;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Terminate must not run before the hook has been entered, or the test would not cover a
        // read in progress. The outcome is stored and checked after the join, because leaving the
        // test with a joinable thread would end the process.
        readStarted = changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
    }
    stream->Terminate();
    {
        // Terminate sets the flag without this mutex. Taking it before notifying means the hook is
        // either already waiting or has yet to check the flag; otherwise the notification could
        // fall between its check and its wait, and the hook would sleep until the timeout.
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
    }
    // The join also makes the reader's writes to `result` and `sawTerminated` visible here, so
    // they can be read without the mutex.
    reader.join();

    EXPECT_TRUE(readStarted);
    EXPECT_TRUE(sawTerminated);
    EXPECT_FALSE(result);
    EXPECT_TRUE(stream->IsTerminated());
    EXPECT_EQ(1, parent->terminates.load());
}

}  // namespace
}  // namespace Proc
}  // namespace Yoruna
