// Reference counting of host objects and streams. Every object is held through
// boost::intrusive_ptr; the last release destroys it. Counting is atomic, so references may be
// taken and dropped on any thread.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>

#include "Host/CoreInt/Types.h"

namespace Yoruna {

using boost::intrusive_ptr;

class YORUNA_API IRefCountable {
  public:
    virtual ~IRefCountable();
    virtual long AddRef() const = 0;
    virtual long GetRefCount() const = 0;
    // Returns the count after the decrement; at 0 the object has destroyed itself.
    virtual long Release() const = 0;
};

YORUNA_API void intrusive_ptr_add_ref(const IRefCountable* object);
YORUNA_API void intrusive_ptr_release(const IRefCountable* object);

// The counter an object embeds; starts at 0. The owner deletes itself when ReleaseImpl gives 0.
class YORUNA_API RefCountImpl {
  public:
    RefCountImpl();
    ~RefCountImpl();
    RefCountImpl(const RefCountImpl&) = delete;
    RefCountImpl& operator=(const RefCountImpl&) = delete;

    long AddRefImpl() const;
    long GetRefCountImpl() const;
    long ReleaseImpl() const;

  private:
    mutable std::atomic<long> m_count;
};

namespace Core {

// Completes an interface with counting for host-side implementations:
//   class Foo : public RefCounted<IFoo> { ... };
template <class Interface>
class RefCounted : public Interface {
  public:
    using Interface::Interface;

    long AddRef() const override { return m_refCount.AddRefImpl(); }
    long GetRefCount() const override { return m_refCount.GetRefCountImpl(); }
    long Release() const override {
        const long n = m_refCount.ReleaseImpl();
        if (n == 0) {
            delete this;
        }
        return n;
    }

  private:
    RefCountImpl m_refCount;
};

}  // namespace Core
}  // namespace Yoruna
