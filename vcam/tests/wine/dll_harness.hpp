#pragma once

// Loads the built mirelvanta_vcam.dll the way the frame server does and gives the tests small helpers.
// Wine 8 implements RoGetAgileReference and RoOriginateErrorW as stubs that abort the process, so the
// harness points those two imports of the loaded DLL at substitutes: the DLL binary under test is the
// one that ships, and it calls the real functions on Windows. Its import of the C runtime's malloc goes
// through a pass-through that a test can make fail, to reach the DLL's out-of-memory paths.

#include <atomic>
#include <string>
#include <vector>

#include "com/com_support.hpp"

namespace mirelvanta::vcam::testing {

// IUnknown for a test's own object of one interface: an atomic count, deleted when it reaches zero.
template <class Interface>
class TestComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != __uuidof(Interface)) return E_NOINTERFACE;
    *ppv = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~TestComObject() = default;

 private:
  std::atomic<ULONG> references_{1};
};

struct Seams {
  std::atomic<int> agile_references{0};
  std::atomic<int> originated_errors{0};
};
Seams& seams();

// While it lives, the next `count` allocations the DLL makes on this thread fail, as when memory runs
// out; every other thread and every later allocation is served as usual.
class FailingAllocations {
 public:
  explicit FailingAllocations(int count);
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  ~FailingAllocations();
  // How many of them failed so far.
  int failed() const;
};

// The loaded DLL (loaded once per process, never unloaded, like in the frame server).
HMODULE vcam_dll();
using DllGetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFn = HRESULT(WINAPI*)();
DllGetClassObjectFn dll_get_class_object();
DllCanUnloadNowFn dll_can_unload_now();

ComPtr<IMFActivate> create_activate();
ComPtr<IMFMediaSource> activate_source(IMFActivate* activate);
ComPtr<IMFMediaSource> new_source();

// Every event queued so far, without waiting.
std::vector<ComPtr<IMFMediaEvent>> drain_events(IMFMediaEventGenerator* generator);
std::vector<MediaEventType> event_types(const std::vector<ComPtr<IMFMediaEvent>>& events);
HRESULT start_with_own_descriptor(IMFMediaSource* source);
ComPtr<IMFMediaStream2> started_stream(IMFMediaSource* source);

// The sample an MEMediaSample event carries, and its bytes.
ComPtr<IMFSample> sample_of(IMFMediaEvent* event);
std::vector<std::uint8_t> bytes_of(IMFSample* sample);
bool is_black(const std::vector<std::uint8_t>& bytes);

// The ring file of this test process, named by MIRELVANTA_VCAM_RING before any source is created.
std::wstring ring_path();
// Runs the publisher in its own process; true when it published.
bool publish_from_other_process(std::uint32_t seed);

// The description of the thread's error information, if any.
std::wstring error_description();

// A token object as the frame server would pass one.
ComPtr<IUnknown> make_token();

}  // namespace mirelvanta::vcam::testing
