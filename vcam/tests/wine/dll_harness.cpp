/*
 * Loads the camera DLL, points three of its imports at substitutes, and wraps the COM calls that
 * tests repeat. Everything starts at vcam_dll(), which loads and patches once before an exported
 * function is handed out. From there the path runs from class factory to activation object,
 * source, announced stream and the bytes of a sample. The substitutes and the tests share the
 * counters in seams(), and ring_path() sets the environment variable that names the ring for this
 * process and for the publisher it launches.
 */
#include "dll_harness.hpp"

#include <mferror.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "frame_pattern.hpp"

namespace mirelvanta::vcam::testing {

namespace {

// --- the substitutes the Wine run puts behind the DLL's imports ---------------------------------------

class HeldReference final : public TestComObject<IAgileReference> {
 public:
  explicit HeldReference(ComPtr<IUnknown> object) : object_(std::move(object)) {}
  HRESULT STDMETHODCALLTYPE Resolve(REFIID riid, void** ppv) override { return object_->QueryInterface(riid, ppv); }

 private:
  // Private, so outside code cannot delete the object or put it on the stack and has to go through
  // its reference count.
  virtual ~HeldReference() = default;
  ComPtr<IUnknown> object_;
};

// Every object of the DLL is free-threaded, so holding it is what an agile reference amounts to here.
HRESULT WINAPI substitute_ro_get_agile_reference(AgileReferenceOptions, REFIID riid, IUnknown* object,
                                                 IAgileReference** out) {
  if (object == nullptr || out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  // Asking for the interface now reports an unsupported riid at creation instead of at a later
  // Resolve. The counter below therefore counts only references that were made.
  ComPtr<IUnknown> held;
  if (HRESULT hr = object->QueryInterface(riid, held.put_void()); FAILED(hr)) return hr;
  ++seams().agile_references;
  *out = new HeldReference(std::move(held));
  return S_OK;
}

// Like the real function: the message becomes the thread's error information.
BOOL WINAPI substitute_ro_originate_error_w(HRESULT, UINT length, PCWSTR message) {
  ++seams().originated_errors;
  ComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(create.put()))) return FALSE;
  // A length of 0 means the message ends at its null character; otherwise exactly length
  // characters count. The copy is also needed because SetDescription takes a non-const pointer.
  std::wstring text = length == 0 ? std::wstring{message} : std::wstring{message, length};
  create->SetDescription(text.data());
  ComPtr<IErrorInfo> info;
  if (FAILED(create.query(info))) return FALSE;
  SetErrorInfo(0, info.get());
  return TRUE;
}

// The thread whose DLL allocations fail, how many are still to fail, and how many did.
std::atomic<DWORD> failing_thread{0};
// Armed by FailingAllocations and used up by substitute_malloc; atomic because the DLL may
// allocate on several threads at once.
std::atomic<int> failures_left{0};
std::atomic<int> failures_made{0};

// With a count of 2, the first two allocations of the armed thread return null and the third
// succeeds. Other threads fail the first test and do not use up the count.
void* __cdecl substitute_malloc(std::size_t size) {
  if (failing_thread.load() == GetCurrentThreadId() && failures_left.load() > 0) {
    --failures_left;
    ++failures_made;
    return nullptr;
  }
  return std::malloc(size);  // the same C runtime the DLL imports, so its free() matches
}

// Replaces an imported function in a loaded module by overwriting its address slot. The table
// offsets are relative to the load address, hence the additions to base. Two arrays run in
// parallel: the names stay as they were in the file, while the loader has filled the slots with
// addresses. Returns false if the module does not import the name.
bool patch_import(HMODULE module, const char* function, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const auto& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  bool patched = false;
  // The list of imported modules ends with an entry whose Name is zero. The walk goes on after a
  // match, so the same name imported from a second module is replaced too.
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name != 0;
       ++import) {
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name, and its value must not be followed as an offset to one.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD protection = 0;
      // The slot may lie on a read-only page, so it is made writable for the one store. The second
      // call restores the old protection and reuses the variable because VirtualProtect requires
      // somewhere to write the previous value.
      VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &protection);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), protection, &protection);
      patched = true;
    }
  }
  return patched;
}

// Keeps the final separator, so a file name can be appended directly: Z:/t/run.exe gives Z:/t/.
std::wstring module_directory() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text{path, length};
  return text.substr(0, text.find_last_of(L"\\/") + 1);
}

class TestToken final : public TestComObject<IUnknown> {
 private:
  virtual ~TestToken() = default;
};

// Turns a failed HRESULT into an exception. The code is printed as an unsigned decimal, so
// 0x80004005 appears as 2147500037.
void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw std::runtime_error(std::string{what} + " failed: " + std::to_string(static_cast<unsigned>(hr)));
}

}  // namespace

Seams& seams() {
  static Seams instance;
  return instance;
}

// The thread is set last, so the counters are ready before an allocation can fail. The state is
// global: a second object replaces the settings of the first.
FailingAllocations::FailingAllocations(int count) {
  failures_made = 0;
  failures_left = count;
  failing_thread = GetCurrentThreadId();
}
FailingAllocations::~FailingAllocations() {
  failing_thread = 0;
  failures_left = 0;
}
// Counts since the latest construction; the destructor leaves the number alone.
int FailingAllocations::failed() const { return failures_made.load(); }

HMODULE vcam_dll() {
  // If the lambda throws, the static stays uninitialised and the next call tries again. Code of
  // the DLL that runs during loading still uses the original imports, as patching can start only
  // afterwards.
  static HMODULE module = [] {
    HMODULE loaded = LoadLibraryW((module_directory() + L"mirelvanta_vcam.dll").c_str());
    if (loaded == nullptr) throw std::runtime_error("LoadLibrary mirelvanta_vcam.dll failed");
    if (!patch_import(loaded, "RoGetAgileReference", reinterpret_cast<void*>(&substitute_ro_get_agile_reference)) ||
        !patch_import(loaded, "RoOriginateErrorW", reinterpret_cast<void*>(&substitute_ro_originate_error_w)) ||
        !patch_import(loaded, "malloc", reinterpret_cast<void*>(&substitute_malloc))) {
      throw std::runtime_error("the DLL no longer imports RoGetAgileReference, RoOriginateErrorW and malloc");
    }
    return loaded;
  }();
  return module;
}

DllGetClassObjectFn dll_get_class_object() {
  return reinterpret_cast<DllGetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(vcam_dll(), "DllGetClassObject")));
}
DllCanUnloadNowFn dll_can_unload_now() {
  return reinterpret_cast<DllCanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(vcam_dll(), "DllCanUnloadNow")));
}

ComPtr<IMFActivate> create_activate() {
  ComPtr<IClassFactory> factory;
  check(dll_get_class_object()(kCameraClassId, IID_IClassFactory, factory.put_void()), "DllGetClassObject");
  ComPtr<IMFActivate> activate;
  check(factory->CreateInstance(nullptr, __uuidof(IMFActivate), activate.put_void()), "CreateInstance");
  return activate;
}

ComPtr<IMFMediaSource> activate_source(IMFActivate* activate) {
  ComPtr<IMFMediaSource> source;
  check(activate->ActivateObject(__uuidof(IMFMediaSource), source.put_void()), "ActivateObject");
  return source;
}

ComPtr<IMFMediaSource> new_source() { return activate_source(create_activate().get()); }

// Takes events without waiting until GetEvent fails. An empty queue ends the loop, and so does any
// other error, such as a generator that was shut down.
std::vector<ComPtr<IMFMediaEvent>> drain_events(IMFMediaEventGenerator* generator) {
  std::vector<ComPtr<IMFMediaEvent>> events;
  for (;;) {
    ComPtr<IMFMediaEvent> event;
    if (FAILED(generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()))) break;
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<MediaEventType> event_types(const std::vector<ComPtr<IMFMediaEvent>>& events) {
  std::vector<MediaEventType> types;
  for (const auto& event : events) {
    MediaEventType type = MEUnknown;
    event->GetType(&type);
    types.push_back(type);
  }
  return types;
}

// Starts the source with the descriptor it created itself. The empty PROPVARIANT asks for the
// current position, and the null format selects the default time units.
HRESULT start_with_own_descriptor(IMFMediaSource* source) {
  ComPtr<IMFPresentationDescriptor> descriptor;
  if (HRESULT hr = source->CreatePresentationDescriptor(descriptor.put()); FAILED(hr)) return hr;
  PROPVARIANT start;
  PropVariantInit(&start);
  return source->Start(descriptor.get(), nullptr, &start);
}

// Starts the source and finds its stream through the event that announces it. The events of both
// source and stream are consumed on the way, so a test that wants to see them must start the
// source itself.
ComPtr<IMFMediaStream2> started_stream(IMFMediaSource* source) {
  check(start_with_own_descriptor(source), "Start");
  ComPtr<IMFMediaStream2> stream;
  for (auto& event : drain_events(source)) {
    MediaEventType type = MEUnknown;
    event->GetType(&type);
    // A first start announces a new stream and a restart an updated one; both carry the stream
    // object.
    if (type != MENewStream && type != MEUpdatedStream) continue;
    PROPVARIANT value;
    PropVariantInit(&value);
    event->GetValue(&value);
    if (value.vt == VT_UNKNOWN && value.punkVal != nullptr) {
      value.punkVal->QueryInterface(__uuidof(IMFMediaStream2), stream.put_void());
    }
    // Releases the reference held by the value; the stream keeps its own from QueryInterface.
    PropVariantClear(&value);
  }
  if (!stream) throw std::runtime_error("no stream announced");
  drain_events(stream.get());  // MEStreamStarted
  return stream;
}

// Returns an empty pointer, without throwing, if the event carries no sample.
ComPtr<IMFSample> sample_of(IMFMediaEvent* event) {
  ComPtr<IMFSample> sample;
  PROPVARIANT value;
  PropVariantInit(&value);
  if (SUCCEEDED(event->GetValue(&value)) && value.vt == VT_UNKNOWN && value.punkVal != nullptr) {
    value.punkVal->QueryInterface(__uuidof(IMFSample), sample.put_void());
  }
  PropVariantClear(&value);
  return sample;
}

std::vector<std::uint8_t> bytes_of(IMFSample* sample) {
  ComPtr<IMFMediaBuffer> buffer;
  check(sample->ConvertToContiguousBuffer(buffer.put()), "ConvertToContiguousBuffer");
  BYTE* data = nullptr;
  DWORD max_length = 0, length = 0;
  check(buffer->Lock(&data, &max_length, &length), "Lock");
  // Copied before Unlock, since the pointer is valid only while the buffer is locked. The current
  // length is used, not the capacity.
  std::vector<std::uint8_t> bytes(data, data + length);
  buffer->Unlock();
  return bytes;
}

// Expects 921,600 luma bytes of 16 followed by 460,800 chroma bytes of 0x80, half as many as luma.
bool is_black(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != 1382400) return false;
  for (std::size_t i = 0; i < 921600; ++i)
    if (bytes[i] != 16) return false;
  for (std::size_t i = 921600; i < bytes.size(); ++i)
    if (bytes[i] != 0x80) return false;
  return true;
}

// The first call fixes the path and sets the variable; later calls return the same string. The
// process id keeps test processes running side by side apart.
std::wstring ring_path() {
  static const std::wstring path = [] {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // Cyrillic, like a user folder outside the ANSI code page: the DLL and the publisher read the
    // variable through the wide API.
    std::wstring p = std::wstring{temp} + L"mirelvanta-vcam-тест-" + std::to_wstring(GetCurrentProcessId()) +
                     L"\\камера\\vcam-ring.bin";
    _wputenv_s(L"MIRELVANTA_VCAM_RING", p.c_str());
    return p;
  }();
  return path;
}

bool publish_from_other_process(std::uint32_t seed) {
  ring_path();  // the publisher inherits MIRELVANTA_VCAM_RING
  // The quotes keep a directory with spaces together as one program name. The string must be
  // writable because CreateProcessW may modify its command line.
  std::wstring command = L"\"" + module_directory() + L"vcam_ring_publisher.exe\" " + std::to_wstring(seed);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  WaitForSingleObject(process.hProcess, 120000);  // a guard only: the publisher exits at once
  // Starts as a failure in case the exit code cannot be read. A publisher still running after the
  // wait reports STILL_ACTIVE, which is not zero and so counts as a failure too.
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code == 0;
}

std::wstring error_description() {
  ComPtr<IErrorInfo> info;
  // GetErrorInfo hands over the error object of the thread and clears it, so a second call returns
  // an empty string. With nothing set it returns S_FALSE, which SUCCEEDED would let through.
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
  BSTR description = nullptr;
  info->GetDescription(&description);
  std::wstring text = description != nullptr ? std::wstring{description} : std::wstring{};
  SysFreeString(description);
  return text;
}

// Each call makes a new object, so tokens can be told apart by identity.
ComPtr<IUnknown> make_token() { return ComPtr<IUnknown>::adopt(new TestToken); }

}  // namespace mirelvanta::vcam::testing
