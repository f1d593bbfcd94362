/*
 * Backs ComObject with error reporting, a marshaler built on first use, and weak references. An
 * object and its weak references share one WeakBlock: the strong count decides when the object is
 * deleted, the holders count when the block is. A weak reference can therefore outlive its object
 * and still read the strong count.
 */
#include "com/com_support.hpp"

#include <oleauto.h>

#include <cstring>
#include <string>

namespace mirelvanta::vcam {

bool null_reference(const void* address) {
  // The empty asm claims to modify the address, so the optimizer cannot apply the rule that
  // references are never null and fold the test below to false.
  asm volatile("" : "+r"(address));
  return address == nullptr;
}

HRESULT report(const Status& status) {
  if (status.failed() && status.message != nullptr) {
    const std::size_t length = std::strlen(status.message);
    std::wstring text(status.message, status.message + length);  // messages are ASCII
    SetErrorInfo(0, nullptr);  // what an earlier call left must not stand in if originating fails
    RoOriginateErrorW(status.code, static_cast<UINT>(text.size()), text.c_str());
    // Hand the originated error object back to the caller when this method returns.
    IErrorInfo* info = nullptr;
    // GetErrorInfo also clears the thread's error object, so it must be set again for the caller
    // to find it.
    if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
      SetErrorInfo(0, info);
      info->Release();
    }
  }
  return status.code;
}

IUnknown* free_threaded_marshaler(std::atomic<IUnknown*>& slot, IUnknown* identity) {
  IUnknown* current = slot.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  IUnknown* created = nullptr;
  if (FAILED(CoCreateFreeThreadedMarshaler(identity, &created)) || created == nullptr) return nullptr;
  // Two threads may both get here with a marshaler of their own. The first to fill the slot wins;
  // for the other, the failed exchange loads the winner into current, and its own copy is
  // released.
  if (!slot.compare_exchange_strong(current, created, std::memory_order_acq_rel)) {
    created->Release();
    return current;
  }
  return created;
}

namespace {

// A weak reference: resolves to the object while it still has strong references, to nothing afterwards.
class WeakReference final : public IWeakReference, public IAgileObject {
 public:
  explicit WeakReference(WeakBlock* block) : block_(block) { block_->holders.fetch_add(1, std::memory_order_relaxed); }
  WeakReference(const WeakReference&) = delete;
  WeakReference& operator=(const WeakReference&) = delete;
  virtual ~WeakReference() { block_->release_holder(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (null_reference(&riid)) return E_POINTER;
    if (riid == IID_IUnknown || riid == __uuidof(IWeakReference)) {
      *ppv = static_cast<IWeakReference*>(this);
    } else if (riid == __uuidof(IAgileObject)) {
      *ppv = static_cast<IAgileObject*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG remaining = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) delete this;
    return remaining;
  }

  HRESULT STDMETHODCALLTYPE Resolve(REFIID riid, IInspectable** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (null_reference(&riid)) return E_POINTER;
    ULONG count = block_->strong.load(std::memory_order_acquire);
    while (count != 0) {
      // Raises the strong count only from a nonzero value, so an object already being destroyed is
      // not revived. A failed exchange reloads count and the loop tests it again. With one owner
      // the count goes 1 to 2 here, 3 after a successful query, and back to 2 after Release.
      if (block_->strong.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
        const HRESULT hr = block_->identity->QueryInterface(riid, reinterpret_cast<void**>(object));
        block_->identity->Release();
        return hr;
      }
    }
    return S_OK;  // the object is gone: no object, no error
  }

 private:
  WeakBlock* block_;
  std::atomic<ULONG> references_{1};
};

}  // namespace

HRESULT make_weak_reference(WeakBlock* block, IWeakReference** out) {
  // The new reference starts with a count of one, which belongs to the caller, so no AddRef
  // follows.
  if (out == nullptr) return E_POINTER;
  *out = new (std::nothrow) WeakReference(block);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace mirelvanta::vcam
