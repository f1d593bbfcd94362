/*
 * Puts an attribute store and a cached media source behind one IMFActivate object. Both are held
 * as agile references, which the methods resolve before use, so calls may come from different
 * apartments. Attribute calls touch only store_ and do not take the activation lock; the three
 * IMFActivate methods go through source_, which carries it.
 */
#pragma once

#include <optional>

#include "com/com_support.hpp"
#include "core/poisonable.hpp"

namespace mirelvanta::vcam {

// The activation object the frame server configures and activates. Its attribute methods forward to a
// store of its own; it caches the one source it activated until DetachObject or ShutdownObject.
class CameraActivate final : public ComObject<CameraActivate, IMFActivate> {
 public:
  // MFCreateAttributes(1) for the store, then an agile reference to it.
  static HRESULT create(ComPtr<CameraActivate>& out);

  // Takes over the reference and does not resolve or test it, so a bad one would show up only at
  // the first forwarded call. The source cache starts out empty.
  explicit CameraActivate(ComPtr<IAgileReference> store) : store_(std::move(store)) {}

  // Returns a plain interface pointer, or null for an interface this class does not list itself.
  void* query(REFIID riid);

  // IMFAttributes, each forwarded to the store unchanged.
  HRESULT STDMETHODCALLTYPE GetItem(REFGUID key, PROPVARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override;
  HRESULT STDMETHODCALLTYPE CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) override;
  HRESULT STDMETHODCALLTYPE Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) override;
  HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID key, UINT32* value) override;
  HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID key, UINT64* value) override;
  HRESULT STDMETHODCALLTYPE GetDouble(REFGUID key, double* value) override;
  HRESULT STDMETHODCALLTYPE GetGUID(REFGUID key, GUID* value) override;
  HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID key, UINT32* length) override;
  HRESULT STDMETHODCALLTYPE GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32* length) override;
  HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override;
  HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID key, UINT32* size) override;
  HRESULT STDMETHODCALLTYPE GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blob_size) override;
  HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) override;
  HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID key, REFIID riid, LPVOID* object) override;
  HRESULT STDMETHODCALLTYPE SetItem(REFGUID key, REFPROPVARIANT value) override;
  HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID key) override;
  HRESULT STDMETHODCALLTYPE DeleteAllItems() override;
  HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID key, UINT32 value) override;
  HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID key, UINT64 value) override;
  HRESULT STDMETHODCALLTYPE SetDouble(REFGUID key, double value) override;
  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID key, REFGUID value) override;
  HRESULT STDMETHODCALLTYPE SetString(REFGUID key, LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) override;
  HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID key, IUnknown* object) override;
  HRESULT STDMETHODCALLTYPE LockStore() override;
  HRESULT STDMETHODCALLTYPE UnlockStore() override;
  HRESULT STDMETHODCALLTYPE GetCount(UINT32* count) override;
  HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) override;
  HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes* destination) override;

  // IMFActivate
  HRESULT STDMETHODCALLTYPE ActivateObject(REFIID riid, void** object) override;
  // Unlike DetachObject, this ends the source for everyone who holds it, not just for this object.
  HRESULT STDMETHODCALLTYPE ShutdownObject() override;
  HRESULT STDMETHODCALLTYPE DetachObject() override;

 private:
  // Defined in the .cpp file, so it can be instantiated only there; an inline method in this
  // header could not use it.
  template <class Call>
  HRESULT forward(Call&& call);

  // Set at construction and not replaced afterwards, which is why forward can read it without a
  // lock. Changes go to the store behind it.
  ComPtr<IAgileReference> store_;
  Poisonable<ComPtr<IAgileReference>> source_;  // the activation lock; empty when nothing is activated
};

}  // namespace mirelvanta::vcam
