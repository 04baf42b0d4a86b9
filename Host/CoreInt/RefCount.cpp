#include "Host/CoreInt/RefCount.h"

namespace Yoruna {

// Out of line so that the type information of every counted interface is this library's.
IRefCountable::~IRefCountable() = default;

void intrusive_ptr_add_ref(const IRefCountable* object) {
    object->AddRef();
}

void intrusive_ptr_release(const IRefCountable* object) {
    object->Release();
}

RefCountImpl::RefCountImpl() : m_count(0) {}

RefCountImpl::~RefCountImpl() = default;

long RefCountImpl::AddRefImpl() const {
    // Taking a reference needs no ordering: the caller already holds one.
    return m_count.fetch_add(1, std::memory_order_relaxed) + 1;
}

long RefCountImpl::GetRefCountImpl() const {
    return m_count.load(std::memory_order_relaxed);
}

long RefCountImpl::ReleaseImpl() const {
    // acq_rel: every write made through other references happens before the owner deletes
    // itself on the thread that drops the last one.
    return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

}  // namespace Yoruna
