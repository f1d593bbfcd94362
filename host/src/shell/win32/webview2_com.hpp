/*
 * Implements the host's side of COM for WebView2: ComObject supplies the reference count and
 * QueryInterface, and asks the derived class through find_interface which interfaces it has. An
 * object starts with one reference, held by its creator; ComRef can adopt that reference, and
 * EnvironmentOptions takes over one for each scheme registration. Strings and arrays handed out
 * are CoTaskMemAlloc copies that the receiver frees, so callers never share the objects' own
 * storage.
 */
#pragma once

// The few COM objects the WebView2 glue hands to WebView2: completion and event handlers that call a
// function, the environment options with the app's custom schemes, and a scheme registration. The
// SDK's own helpers need WRL, which mingw-w64 lacks; these implement only what the glue uses.

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace mirelvanta::shell::win32 {

// A copy of `text` that the caller frees with CoTaskMemFree, as WebView2's getters hand out.
inline HRESULT co_string(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  // Room for the text and its terminating null, which c_str() supplies to the copy.
  auto bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

// Reference counting and QueryInterface for objects of one or more interfaces.
template <class Self, class... Interfaces>
class ComObject : public Interfaces... {
 public:
  // find_interface leaves *object null for an unknown interface, which becomes E_NOINTERFACE. A
  // pointer handed out carries its own reference, which the receiver must Release.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Each interface brings its own IUnknown base, so with two of them a direct cast would be
    // ambiguous. Going through the first also gives the same IUnknown pointer every time, which
    // COM needs for comparing identities.
    if (riid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(static_cast<first_interface*>(this));
    } else {
      static_cast<Self*>(this)->find_interface(riid, object);
    }
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The object deletes itself, so it must be created with new. Testing the value the atomic
  // decrement returned, rather than reading refs_ again, lets only one caller see 0.
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  using first_interface = std::tuple_element_t<0, std::tuple<Interfaces...>>;
  std::atomic<ULONG> refs_{1};
};

// A handler whose Invoke calls `function`; the caller owns the one reference it is created with.
template <class Interface, class Method = decltype(&Interface::Invoke)>
class Callback;
// Takes the argument types from the interface's own Invoke, so the function must accept the same
// ones. Callback<Interface> names this same specialization, through the default for Method.
template <class Interface, class... Args>
class Callback<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public ComObject<Callback<Interface>, Interface> {
 public:
  using Function = std::function<HRESULT(Args...)>;
  // `iid` must belong to Interface, since find_interface hands out an Interface pointer for it.
  Callback(const IID& iid, Function function) : iid_(iid), function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_ ? function_(args...) : S_OK; }
  void find_interface(REFIID riid, void** object) {
    if (riid == iid_) *object = static_cast<Interface*>(this);
  }

 private:
  IID iid_;
  Function function_;
};

// Holds one reference and releases it.
template <class Interface>
class ComRef {
 public:
  ComRef() = default;
  // Takes over the caller's reference without AddRef; a borrowed pointer needs an AddRef first, or
  // it is released once too often.
  explicit ComRef(Interface* adopted) : p_(adopted) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p_ != nullptr) p_->Release();
  }
  // The pointer is borrowed: it gains no reference and must not be released by the user.
  Interface* get() const { return p_; }
  // For out parameters that deliver a reference, such as QueryInterface's. What was held is
  // released first, since the callee overwrites the pointer.
  Interface** put() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  // Needs a non-null pointer; operator bool tells whether there is one.
  Interface* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  Interface* p_ = nullptr;
};

// A scheme the web view treats as its own: secure, with an authority ("mirelvanta://localhost/"),
// reachable from `allowed_origins`.
class SchemeRegistration final
    : public ComObject<SchemeRegistration, ICoreWebView2CustomSchemeRegistration> {
 public:
  SchemeRegistration(std::wstring name, std::vector<std::wstring> allowed_origins)
      : name_(std::move(name)), allowed_(std::move(allowed_origins)) {}
  void find_interface(REFIID riid, void** object) {
    if (riid == IID_ICoreWebView2CustomSchemeRegistration) *object = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
  }
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return co_string(name_, name); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override { return flag(secure_, value); }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) override {
    secure_ = value;
    return S_OK;
  }
  // The caller frees each string and then the array with CoTaskMemFree. Both outputs are cleared
  // first and filled in last, so a failed allocation leaves an empty result.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (count == nullptr || origins == nullptr) return E_POINTER;
    *count = 0;
    *origins = nullptr;
    if (allowed_.empty()) return S_OK;
    auto* list = static_cast<LPWSTR*>(CoTaskMemAlloc(allowed_.size() * sizeof(LPWSTR)));
    if (list == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < allowed_.size(); ++i) {
      if (FAILED(co_string(allowed_[i], &list[i]))) {
        // Undoes the copies made so far: a failure at i = 2 frees entries 0 and 1, as entry 2 got
        // no memory.
        for (std::size_t j = 0; j < i; ++j) CoTaskMemFree(list[j]);
        CoTaskMemFree(list);
        return E_OUTOFMEMORY;
      }
    }
    *count = static_cast<UINT32>(allowed_.size());
    *origins = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override {
    // Replaces the list with copies of the strings, so the caller's array need not outlive the
    // call.
    allowed_.assign(origins, origins + count);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override { return flag(authority_, value); }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) override {
    authority_ = value;
    return S_OK;
  }

 private:
  static HRESULT flag(BOOL value, BOOL* out) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
  std::wstring name_;
  std::vector<std::wstring> allowed_;
  BOOL secure_ = TRUE;
  BOOL authority_ = TRUE;
};

// The environment's options: the SDK's target version and the app's schemes; everything else at
// WebView2's defaults.
class EnvironmentOptions final
    : public ComObject<EnvironmentOptions, ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  // Takes over one reference to each scheme, so the creator of a new SchemeRegistration passes it
  // in without releasing it. Entries must not be null, as the destructor calls Release on each.
  EnvironmentOptions(std::wstring target_version, std::vector<ICoreWebView2CustomSchemeRegistration*> schemes)
      : target_version_(std::move(target_version)), schemes_(std::move(schemes)) {}
  ~EnvironmentOptions() override {
    for (auto* scheme : schemes_) scheme->Release();
  }
  // The two interfaces sit at different addresses within the object, so each needs its own
  // static_cast.
  void find_interface(REFIID riid, void** object) {
    if (riid == IID_ICoreWebView2EnvironmentOptions) {
      *object = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (riid == IID_ICoreWebView2EnvironmentOptions4) {
      *object = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    }
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return co_string(L"", value); }
  // The options are fixed once the object exists, so this setter and the others below refuse with
  // E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return co_string(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return co_string(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** schemes) override {
    if (count == nullptr || schemes == nullptr) return E_POINTER;
    auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(schemes_.size() * sizeof(ICoreWebView2CustomSchemeRegistration*)));
    // With no schemes the request is for zero bytes, and a null answer to that is not a failure.
    if (list == nullptr && !schemes_.empty()) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < schemes_.size(); ++i) {
      list[i] = schemes_[i];
      // The caller gets its own reference to each scheme and releases it later; without this
      // AddRef, that would use up the reference the destructor gives back.
      list[i]->AddRef();
    }
    *count = static_cast<UINT32>(schemes_.size());
    *schemes = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  std::wstring target_version_;
  std::vector<ICoreWebView2CustomSchemeRegistration*> schemes_;  // one reference each
};

}  // namespace mirelvanta::shell::win32
