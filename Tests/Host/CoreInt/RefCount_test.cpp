/*
 * Tests reference counting on two levels: the bare counter, and objects that destroy themselves
 * when their last reference goes. The count starts at 0, so an object belongs to no one until a
 * pointer or an explicit call adds the first reference. The test object raises an int held by the
 * test, which can still be read once the object is gone.
 */
#include "Host/CoreInt/RefCount.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Yoruna {
namespace {

// The virtual base leaves one IRefCountable in an object that reaches it through several
// interfaces.
class ICounted : public virtual IRefCountable {
  public:
    virtual int Value() const = 0;
};

// Reports its destruction, so a test sees exactly when the last reference went.
class Counted final : public Core::RefCounted<ICounted> {
  public:
    explicit Counted(int* destroyed) : m_destroyed(destroyed) {}
    ~Counted() override { ++*m_destroyed; }
    int Value() const override { return 7; }

  private:
    // Not owned; it must outlive the object, because the destructor writes through it.
    int* m_destroyed;
};

TEST(RefCount, ImplStartsAtZeroAndReturnsCountAfterChange) {
    RefCountImpl count;
    EXPECT_EQ(0, count.GetRefCountImpl());
    EXPECT_EQ(1, count.AddRefImpl());
    EXPECT_EQ(2, count.AddRefImpl());
    EXPECT_EQ(1, count.ReleaseImpl());
    EXPECT_EQ(0, count.ReleaseImpl());
}

TEST(RefCount, LastReleaseDestroysOnce) {
    int destroyed = 0;
    {
        intrusive_ptr<ICounted> first(new Counted(&destroyed));
        EXPECT_EQ(1, first->GetRefCount());
        // A pointer to the const base shares the same count and can be the one that destroys the
        // object.
        intrusive_ptr<const IRefCountable> second(first);
        EXPECT_EQ(2, first->GetRefCount());
        first.reset();
        EXPECT_EQ(0, destroyed);
        EXPECT_EQ(1, second->GetRefCount());
    }
    EXPECT_EQ(1, destroyed);
}

TEST(RefCount, ReleaseReportsRemainingCount) {
    int destroyed = 0;
    const Counted* object = new Counted(&destroyed);
    // Two references are added by hand, so the second Release destroys the object and it must not
    // be touched afterwards.
    intrusive_ptr_add_ref(object);
    intrusive_ptr_add_ref(object);
    EXPECT_EQ(1, object->Release());
    EXPECT_EQ(0, destroyed);
    EXPECT_EQ(0, object->Release());
    EXPECT_EQ(1, destroyed);
}

TEST(RefCount, CountsExactlyAcrossThreads) {
    int destroyed = 0;
    intrusive_ptr<ICounted> object(new Counted(&destroyed));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // 400000 copies are made and dropped in parallel. A count that is not atomic would lose
        // updates and end at something other than 1, or destroy the object early.
        threads.emplace_back([&object] {
            for (int i = 0; i < 100000; ++i) {
                intrusive_ptr<ICounted> copy(object);
                EXPECT_EQ(7, copy->Value());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(1, object->GetRefCount());
    EXPECT_EQ(0, destroyed);
    object.reset();
    EXPECT_EQ(1, destroyed);
}

}  // namespace
}  // namespace Yoruna
