#pragma once

// What every COM object of the media source shares: reference-counted pointers, the common interfaces
// (IAgileObject, IMarshal through the free-threaded marshaler, IWeakReferenceSource, IInspectable),
// agile references and error information.

#include <atomic>
#include <cstddef>
#include <new>
#include <tuple>
#include <utility>

#include "com/compat.hpp"
#include "core/status.hpp"

namespace mirelvanta::vcam {

// The media source's class: {8C5A4E2B-1F3D-4B7A-9E6C-2D1A0F3B5C7E}.
inline constexpr CLSID kCameraClassId = {0x8c5a4e2b, 0x1f3d, 0x4b7a, {0x9e, 0x6c, 0x2d, 0x1a, 0x0f, 0x3b, 0x5c, 0x7e}};

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}  // NOLINT
  ComPtr(const ComPtr& other) : pointer_(other.pointer_) {
    if (pointer_ != nullptr) pointer_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over a reference the caller already owns.
  static ComPtr adopt(T* pointer) {
    ComPtr result;
    result.pointer_ = pointer;
    return result;
  }
  // Adds a reference of its own.
  static ComPtr share(T* pointer) {
    if (pointer != nullptr) pointer->AddRef();
    return adopt(pointer);
  }

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  T** put() {
    reset();
    return &pointer_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* detach() { return std::exchange(pointer_, nullptr); }
  void reset() {
    if (T* old = std::exchange(pointer_, nullptr)) old->Release();
  }

  template <class U>
  HRESULT query(ComPtr<U>& out) const {
    return pointer_->QueryInterface(__uuidof(U), out.put_void());
  }

 private:
  T* pointer_ = nullptr;
};

// True when a reference parameter was passed as a null pointer by a C caller. The compiler may not
// assume otherwise: the address goes through an opaque barrier.
bool null_reference(const void* address);

// Originates `status`'s message (if any) as the thread's error information, so that it reaches the caller
// when the method returns. Returns the status code.
HRESULT report(const Status& status);

// Runs a COM method body; no exception crosses the COM boundary. A failure while a lock was held has
// poisoned that lock by now.
template <class Body>
HRESULT com_boundary(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

template <class T>
HRESULT make_agile(T* object, ComPtr<IAgileReference>& out) {
  return RoGetAgileReference(AGILEREFERENCE_DEFAULT, __uuidof(T), static_cast<IUnknown*>(object), out.put());
}

template <class T>
HRESULT resolve(const ComPtr<IAgileReference>& reference, ComPtr<T>& out) {
  if (!reference) return E_POINTER;
  HRESULT hr = reference->Resolve(__uuidof(T), out.put_void());
  if (SUCCEEDED(hr) && !out) hr = E_NOINTERFACE;
  return hr;
}

// Shared by an object and the weak references to it.
struct WeakBlock {
  std::atomic<ULONG> strong{1};
  std::atomic<ULONG> holders{1};  // the object itself and every weak reference
  IUnknown* identity = nullptr;

  void release_holder() {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

HRESULT make_weak_reference(WeakBlock* block, IWeakReference** out);
// CoCreateFreeThreadedMarshaler once per object, aggregated by `identity`.
IUnknown* free_threaded_marshaler(std::atomic<IUnknown*>& slot, IUnknown* identity);

// The base of every COM object here: `Derived::query(riid)` names its own interfaces; this adds IUnknown
// identity, IAgileObject, IMarshal, IWeakReferenceSource and IInspectable, with atomic reference counts.
template <class Derived, class... Interfaces>
class ComObject : public Interfaces..., public IAgileObject, public IWeakReferenceSource, public IInspectable {
  using Primary = std::tuple_element_t<0, std::tuple<Interfaces...>>;

 public:
  ComObject() : block_(new WeakBlock) { block_->identity = identity(); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  virtual ~ComObject() {
    if (IUnknown* marshaler = marshaler_.load(std::memory_order_acquire)) marshaler->Release();
    block_->release_holder();
  }

  IUnknown* identity() { return static_cast<IUnknown*>(static_cast<Primary*>(this)); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (null_reference(&riid)) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = identity();
    } else if (void* own = static_cast<Derived*>(this)->query(riid)) {
      *ppv = own;
    } else if (riid == __uuidof(IAgileObject)) {
      *ppv = static_cast<IAgileObject*>(this);
    } else if (riid == __uuidof(IWeakReferenceSource)) {
      *ppv = static_cast<IWeakReferenceSource*>(this);
    } else if (riid == __uuidof(IInspectable)) {
      *ppv = static_cast<IInspectable*>(this);
    } else if (riid == IID_IMarshal) {
      IUnknown* marshaler = free_threaded_marshaler(marshaler_, identity());
      return marshaler != nullptr ? marshaler->QueryInterface(riid, ppv) : E_NOINTERFACE;
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return block_->strong.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG remaining = block_->strong.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) delete static_cast<Derived*>(this);
    return remaining;
  }

  HRESULT STDMETHODCALLTYPE GetWeakReference(IWeakReference** weak) override {
    return make_weak_reference(block_, weak);
  }

  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    if (count == nullptr || iids == nullptr) return E_POINTER;
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;  // the empty string
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    if (level == nullptr) return E_POINTER;
    *level = BaseTrust;
    return S_OK;
  }

 private:
  WeakBlock* block_;
  std::atomic<IUnknown*> marshaler_{nullptr};
};

// Creates an object with its one reference, or nothing when memory runs out.
template <class T, class... Args>
ComPtr<T> make_object(Args&&... args) {
  return ComPtr<T>::adopt(new (std::nothrow) T(std::forward<Args>(args)...));
}

}  // namespace mirelvanta::vcam
