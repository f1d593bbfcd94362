// The shipped mirelvanta_vcam.dll, loaded with LoadLibrary and driven as the frame server drives it,
// against Wine's own Media Foundation.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "dll_harness.hpp"
#include "frame_pattern.hpp"

#include <mferror.h>
#include <mfreadwrite.h>

namespace mirelvanta::vcam::testing {
namespace {

// Starts COM, Media Foundation and the DLL once for the whole run, then drives the DLL's entry
// points, activation objects, source and stream through COM and compares return codes, queued
// events and sample bytes. Objects come from the class factory or the harness: an activation
// object yields a source, starting it yields a stream, and requests on the stream queue sample
// events that the test drains. The ring file is shared by the whole process, so tests that care
// about its content first delete it or publish with a seed of their own. The later groups put a
// source reader on top and then look at error information, where the harness counters are
// process-wide and are compared with a value taken beforehand.
class MediaFoundationEnvironment : public ::testing::Environment {
 public:
  // The order matters: COM comes up before Media Foundation, and the ring path is named before the
  // DLL is loaded and can create a source. A fatal failure here makes googletest skip the tests
  // instead of running them without a DLL.
  void SetUp() override {
    // SUCCEEDED rather than S_OK, because COM answers S_FALSE when this thread was already
    // initialized in the same mode.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
    ring_path();  // names this process's ring file before any source exists
    ASSERT_NE(vcam_dll(), nullptr);
  }
  // Undoes SetUp in reverse: Media Foundation is shut down while COM is still initialized on this
  // thread.
  void TearDown() override {
    MFShutdown();
    CoUninitialize();
  }
};
// Registration happens while globals are initialized, before the tests run. Googletest takes
// ownership of the environment and deletes it, so nothing here may.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MediaFoundationEnvironment);

// A class id other than the camera's, to ask the DLL for a class it does not serve.
constexpr CLSID kOtherClass = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// A key with no meaning to the source. It serves as an attribute that must travel unchanged from
// activation to source, and as a service id that GetService must not recognize.
constexpr GUID kTestKey = {0x5f0d3b1a, 0x7c2e, 0x4a9b, {0x8d, 0x61, 0x0e, 0x2f, 0x3a, 0x4b, 0x5c, 0x6d}};
// The free-threaded marshaler's unmarshal class, {0000033A-0000-0000-C000-000000000046}
// (CLSID_InProcFreeMarshaler; mingw's constant of that name differs).
constexpr CLSID kFreeThreadedMarshalerClass = {0x0000033a, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
// Interfaces the source must refuse, absent from mingw's headers: IMFMediaSource2
// {FBB03414-D13B-4786-8319-5AC51FC0A136} and IMFSampleAllocatorControl
// {DA62B958-3A38-4A97-BD27-149C640C0771} (mfidl.h).
constexpr IID kIidMediaSource2 = {0xfbb03414, 0xd13b, 0x4786, {0x83, 0x19, 0x5a, 0xc5, 0x1f, 0xc0, 0xa1, 0x36}};
constexpr IID kIidSampleAllocatorControl = {
    0xda62b958, 0x3a38, 0x4a97, {0xbd, 0x27, 0x14, 0x9c, 0x64, 0x0c, 0x07, 0x71}};

// --- entry points ---------------------------------------------------------------------------------

TEST(DllEntryPoints, CanUnloadNowAlwaysAnswersFalse) {
  // Asked once before this test holds an object and once while it holds one. S_FALSE tells COM to
  // keep the DLL loaded, so the answer may not depend on a count of live objects.
  EXPECT_EQ(dll_can_unload_now()(), S_FALSE);
  auto activate = create_activate();
  EXPECT_EQ(dll_can_unload_now()(), S_FALSE);
}

// Walks a table of class id, interface id and out pointer. Each row departs from a good request in
// one way, so the expected code can be traced to that one argument.
TEST(DllEntryPoints, ClassObjectRequests) {
  struct Case {
    const CLSID* clsid;
    const IID* iid;
    bool with_out;
    HRESULT expected;
  };
  const Case cases[] = {
      {&kCameraClassId, &IID_IClassFactory, true, S_OK},
      {&kCameraClassId, &IID_IUnknown, true, S_OK},
      {&kCameraClassId, &__uuidof(IMFActivate), true, E_NOINTERFACE},
      {&kOtherClass, &IID_IClassFactory, true, CLASS_E_CLASSNOTAVAILABLE},
      {nullptr, &IID_IClassFactory, true, E_POINTER},
      {&kCameraClassId, nullptr, true, E_POINTER},
      {&kCameraClassId, &IID_IClassFactory, false, E_POINTER},
  };
  // The exported signature takes references, which cannot be null in C++. References and pointers
  // are passed alike under the Windows calling convention, so this cast lets the table send null
  // ids. The step through void* avoids the compiler's warning about unrelated function types.
  auto get = reinterpret_cast<HRESULT(WINAPI*)(const CLSID*, const IID*, void**)>(
      reinterpret_cast<void*>(dll_get_class_object()));
  for (const auto& c : cases) {
    // A non-null marker: if the pointer is null afterwards, the DLL must have written it.
    void* object = reinterpret_cast<void*>(1);
    const HRESULT hr = get(c.clsid, c.iid, c.with_out ? &object : nullptr);
    EXPECT_EQ(hr, c.expected);
    // Without an out pointer the return code is the whole result.
    if (!c.with_out) continue;
    if (SUCCEEDED(hr)) {
      ASSERT_NE(object, nullptr);
      // The class object arrives with a reference that belongs to the caller. Any COM interface
      // pointer can be released as IUnknown, whichever interface the row asked for.
      static_cast<IUnknown*>(object)->Release();
    } else if (c.clsid != nullptr && c.expected != CLASS_E_CLASSNOTAVAILABLE) {
      // Reached by the refused interface and by the null interface id. For a null or unknown class
      // id the test makes no demand on the out pointer.
      EXPECT_EQ(object, nullptr);
    }
  }
}

TEST(DllEntryPoints, FactoryRefusesAggregationAndServesActivationObjects) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(dll_get_class_object()(kCameraClassId, IID_IClassFactory, factory.put_void()), S_OK);
  void* object = nullptr;
  // Any non-null outer object asks for aggregation, so the factory itself will do as one. The
  // interface is IUnknown, the one COM permits with aggregation, so the refusal cannot be due to
  // the interface.
  EXPECT_EQ(factory->CreateInstance(factory.get(), IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  ComPtr<IMFActivate> activate;
  ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IMFActivate), activate.put_void()), S_OK);
  // Starts at 99 so that the expected zero must have been written by GetCount.
  UINT32 count = 99;
  ASSERT_EQ(activate->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  // The factory makes activation objects, not sources; a source is reached through ActivateObject.
  // The refused request must not leave a pointer behind.
  EXPECT_EQ(factory->CreateInstance(nullptr, __uuidof(IMFMediaSource), &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
}

// --- the interfaces every object answers ---------------------------------------------------------------

void expect_common_interfaces(IUnknown* object) {
  // COM identity: asking for IUnknown must give the same pointer whichever interface the question
  // goes through, here the object itself and its IAgileObject. A fatal assertion in this helper
  // ends the helper only, and the calling test goes on to its next object.
  ComPtr<IUnknown> identity, again;
  ASSERT_EQ(object->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
  ComPtr<IAgileObject> agile;
  ASSERT_EQ(object->QueryInterface(__uuidof(IAgileObject), agile.put_void()), S_OK);
  ASSERT_EQ(agile->QueryInterface(IID_IUnknown, again.put_void()), S_OK);
  EXPECT_EQ(identity.get(), again.get());

  // Inside one process the object must marshal with the free-threaded marshaler, which hands the
  // direct pointer to other apartments instead of building a proxy. That has to agree with the
  // object's claim to be agile.
  ComPtr<IMarshal> marshal;
  ASSERT_EQ(object->QueryInterface(IID_IMarshal, marshal.put_void()), S_OK);
  CLSID unmarshal_class{};
  ASSERT_EQ(marshal->GetUnmarshalClass(IID_IUnknown, object, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL,
                                       &unmarshal_class),
            S_OK);
  EXPECT_EQ(unmarshal_class, kFreeThreadedMarshalerClass);

  // The objects answer IInspectable but describe no runtime class: no interface ids, no name and
  // base trust. A null HSTRING is the empty string, so a null name with S_OK is a valid answer.
  // The starting values 7, 1 and FullTrust all differ from the expected ones, which shows that
  // each was written.
  ComPtr<IInspectable> inspectable;
  ASSERT_EQ(object->QueryInterface(__uuidof(IInspectable), inspectable.put_void()), S_OK);
  ULONG iid_count = 7;
  IID* iids = reinterpret_cast<IID*>(1);
  ASSERT_EQ(inspectable->GetIids(&iid_count, &iids), S_OK);
  EXPECT_EQ(iid_count, 0u);
  EXPECT_EQ(iids, nullptr);
  HSTRING name = reinterpret_cast<HSTRING>(1);
  ASSERT_EQ(inspectable->GetRuntimeClassName(&name), S_OK);
  EXPECT_EQ(name, nullptr);
  TrustLevel trust = FullTrust;
  ASSERT_EQ(inspectable->GetTrustLevel(&trust), S_OK);
  EXPECT_EQ(trust, BaseTrust);

  // While the object lives, its weak reference must resolve to that same object and not to a
  // separate helper. Hence the comparison with the identity pointer taken at the top.
  ComPtr<IWeakReferenceSource> weak_source;
  ASSERT_EQ(object->QueryInterface(__uuidof(IWeakReferenceSource), weak_source.put_void()), S_OK);
  ComPtr<IWeakReference> weak;
  ASSERT_EQ(weak_source->GetWeakReference(weak.put()), S_OK);
  ComPtr<IInspectable> resolved;
  ASSERT_EQ(weak->Resolve(IID_IUnknown, resolved.put()), S_OK);
  EXPECT_EQ(static_cast<IUnknown*>(resolved.get()), identity.get());

  // An interface the objects do not have: the refusal must also clear the caller's pointer, which
  // starts as a non-null marker.
  void* refused = reinterpret_cast<void*>(1);
  EXPECT_EQ(object->QueryInterface(kIidMediaSource2, &refused), E_NOINTERFACE);
  EXPECT_EQ(refused, nullptr);
}

// Follows the chain of creation, since each object is needed to get the next: the factory, an
// activation object, its source and the started stream.
TEST(CommonInterfaces, EveryObjectAnswersThem) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(dll_get_class_object()(kCameraClassId, IID_IClassFactory, factory.put_void()), S_OK);
  expect_common_interfaces(factory.get());
  auto activate = create_activate();
  expect_common_interfaces(activate.get());
  auto source = activate_source(activate.get());
  expect_common_interfaces(source.get());
  auto stream = started_stream(source.get());
  expect_common_interfaces(stream.get());
  source->Shutdown();
}

// The weak reference is declared outside the block so that it outlives the activation object,
// whose last strong references go at the closing brace.
TEST(CommonInterfaces, WeakReferenceResolvesToNothingOnceTheObjectIsGone) {
  ComPtr<IWeakReference> weak;
  {
    auto activate = create_activate();
    ComPtr<IWeakReferenceSource> weak_source;
    ASSERT_EQ(activate.query(weak_source), S_OK);
    ASSERT_EQ(weak_source->GetWeakReference(weak.put()), S_OK);
  }
  ComPtr<IInspectable> resolved;
  // A dead target is not an error: Resolve answers S_OK with a null pointer. Callers have to test
  // the pointer, because the return code alone does not tell them whether the object is alive.
  EXPECT_EQ(weak->Resolve(IID_IUnknown, resolved.put()), S_OK);
  EXPECT_FALSE(resolved);
}

// --- activation ----------------------------------------------------------------------------------------

TEST(Activation, AttributesSetBeforeActivationReachTheSource) {
  auto activate = create_activate();
  // Both attributes are set before ActivateObject is called, so finding this one on the source
  // shows that activation passes them on.
  ASSERT_EQ(activate->SetUINT32(kTestKey, 4242), S_OK);
  ASSERT_EQ(activate->SetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, L"Mirelvanta Camera"), S_OK);
  UINT32 count = 0;
  ASSERT_EQ(activate->GetCount(&count), S_OK);
  // One number and one string were set, and a new activation object starts with none, so the count
  // is exactly 2.
  EXPECT_EQ(count, 2u);
  auto source = activate_source(activate.get());
  ComPtr<IMFMediaSourceEx> source_ex;
  ASSERT_EQ(source.query(source_ex), S_OK);
  ComPtr<IMFAttributes> attributes;
  ASSERT_EQ(source_ex->GetSourceAttributes(attributes.put()), S_OK);
  UINT32 value = 0;
  ASSERT_EQ(attributes->GetUINT32(kTestKey, &value), S_OK);
  EXPECT_EQ(value, 4242u);
  // The store itself, not a copy.
  ComPtr<IMFAttributes> again;
  ASSERT_EQ(source_ex->GetSourceAttributes(again.put()), S_OK);
  EXPECT_EQ(attributes.get(), again.get());
  // Shuts down the source that this activation object made, so the test leaves none running.
  EXPECT_EQ(activate->ShutdownObject(), S_OK);
}

TEST(Activation, SameSourceUntilDetachedThenANewOne) {
  auto activate = create_activate();
  // `first` is held until the end of the test, so a later source cannot reuse its address. Without
  // that, comparing raw pointers could not tell a new source from the old one.
  auto first = activate_source(activate.get());
  auto second = activate_source(activate.get());
  EXPECT_EQ(first.get(), second.get());
  // Detaching makes the activation object forget its source without shutting it down, so the next
  // activation has to create another.
  ASSERT_EQ(activate->DetachObject(), S_OK);
  auto third = activate_source(activate.get());
  EXPECT_NE(first.get(), third.get());
  DWORD characteristics = 0;
  EXPECT_EQ(first->GetCharacteristics(&characteristics), S_OK);  // the detached one still works
  // Two sources are alive by now. The activation object no longer knows the first, so it is shut
  // down directly; ShutdownObject takes care of the third.
  first->Shutdown();
  activate->ShutdownObject();
}

TEST(Activation, ShutdownObjectShutsTheSourceDown) {
  auto activate = create_activate();
  EXPECT_EQ(activate->ShutdownObject(), S_OK);  // never activated
  auto source = activate_source(activate.get());
  EXPECT_EQ(activate->ShutdownObject(), S_OK);
  DWORD characteristics = 0;
  // The test's own reference keeps the source object alive, but it is shut down and says so.
  EXPECT_EQ(source->GetCharacteristics(&characteristics), MF_E_SHUTDOWN);
}

// A fresh activation object is used for each row, because one that already holds a source would
// answer from it and hide what a first activation does.
TEST(Activation, InterfacesAskedOfActivateObject) {
  struct Case {
    const IID* iid;
    HRESULT expected;
  };
  const Case cases[] = {{&__uuidof(IMFMediaSourceEx), S_OK},
                        {&__uuidof(IMFMediaSource), S_OK},
                        {&IID_IUnknown, S_OK},
                        {&kIidMediaSource2, E_NOINTERFACE}};
  for (const auto& c : cases) {
    auto activate = create_activate();
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(activate->ActivateObject(*c.iid, &object), c.expected);
    if (SUCCEEDED(c.expected)) {
      // ActivateObject gave the caller a reference of its own. Releasing it leaves the activation
      // object's hold on the source in place, and the ShutdownObject below ends that.
      static_cast<IUnknown*>(object)->Release();
    } else {
      EXPECT_EQ(object, nullptr);
      // Nothing was stored: shutting the activation down has nothing to shut.
      EXPECT_EQ(activate->ShutdownObject(), S_OK);
    }
    // Shuts down the source in the rows that made one. In the refused row this is a second call
    // with nothing to shut.
    activate->ShutdownObject();
  }
  auto activate = create_activate();
  EXPECT_EQ(activate->ActivateObject(IID_IUnknown, nullptr), E_POINTER);
}

// --- the media source ------------------------------------------------------------------------------------

TEST(MediaSource, DescribesOneSharedNv12ColourStream) {
  auto source = new_source();
  DWORD characteristics = 0;
  ASSERT_EQ(source->GetCharacteristics(&characteristics), S_OK);
  // Equality, not a bit test: the source is live and claims nothing else, neither pausing nor
  // seeking. This fits Pause being refused in the tests further down.
  EXPECT_EQ(characteristics, static_cast<DWORD>(MFMEDIASOURCE_IS_LIVE));

  ComPtr<IMFPresentationDescriptor> descriptor;
  ASSERT_EQ(source->CreatePresentationDescriptor(descriptor.put()), S_OK);
  DWORD count = 0;
  ASSERT_EQ(descriptor->GetStreamDescriptorCount(&count), S_OK);
  ASSERT_EQ(count, 1u);
  BOOL selected = FALSE;
  ComPtr<IMFStreamDescriptor> stream;
  ASSERT_EQ(descriptor->GetStreamDescriptorByIndex(0, &selected, stream.put()), S_OK);
  // The stream is offered already selected, so a client can hand the descriptor back to Start
  // untouched. Start refuses a descriptor whose stream is deselected.
  EXPECT_TRUE(selected);
  DWORD id = 9;
  ASSERT_EQ(stream->GetStreamIdentifier(&id), S_OK);
  EXPECT_EQ(id, 0u);
  ComPtr<IMFMediaTypeHandler> handler;
  ASSERT_EQ(stream->GetMediaTypeHandler(handler.put()), S_OK);
  ComPtr<IMFMediaType> type;
  ASSERT_EQ(handler->GetCurrentMediaType(type.put()), S_OK);
  GUID subtype{};
  ASSERT_EQ(type->GetGUID(MF_MT_SUBTYPE, &subtype), S_OK);
  EXPECT_EQ(subtype, MFVideoFormat_NV12);
  UINT64 size = 0, rate = 0;
  ASSERT_EQ(type->GetUINT64(MF_MT_FRAME_SIZE, &size), S_OK);
  // Width sits in the upper 32 bits and height in the lower: 0x500 is 1280 and 0x2D0 is 720.
  EXPECT_EQ(size, 0x00000500000002D0ull);
  ASSERT_EQ(type->GetUINT64(MF_MT_FRAME_RATE, &rate), S_OK);
  // Packed as numerator over denominator: 0x1E is 30 and the lower half is 1, so 30 frames a
  // second.
  EXPECT_EQ(rate, 0x0000001E00000001ull);
  UINT32 matrix = 0, range = 0;
  ASSERT_EQ(type->GetUINT32(MF_MT_YUV_MATRIX, &matrix), S_OK);
  // The matrix and range offered here are the ones Start insists on when a client's media type
  // states its colours.
  EXPECT_EQ(matrix, static_cast<UINT32>(MFVideoTransferMatrix_BT709));
  ASSERT_EQ(type->GetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, &range), S_OK);
  EXPECT_EQ(range, static_cast<UINT32>(MFNominalRange_16_235));

  ComPtr<IMFMediaSourceEx> source_ex;
  ASSERT_EQ(source.query(source_ex), S_OK);
  ComPtr<IMFAttributes> stream_attributes;
  ASSERT_EQ(source_ex->GetStreamAttributes(0, stream_attributes.put()), S_OK);
  GUID category{};
  ASSERT_EQ(stream_attributes->GetGUID(compat::MF_DEVICESTREAM_STREAM_CATEGORY, &category), S_OK);
  EXPECT_EQ(category, compat::PINNAME_VIDEO_CAPTURE);
  UINT32 shared = 0, types = 0;
  ASSERT_EQ(stream_attributes->GetUINT32(compat::MF_DEVICESTREAM_FRAMESERVER_SHARED, &shared), S_OK);
  EXPECT_EQ(shared, 1u);
  ASSERT_EQ(stream_attributes->GetUINT32(compat::MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, &types), S_OK);
  EXPECT_EQ(types, 1u);
  ComPtr<IMFAttributes> none;
  // The source has the single stream 0, so 1 is the first number out of range.
  EXPECT_EQ(source_ex->GetStreamAttributes(1, none.put()), MF_E_INVALIDSTREAMNUMBER);
  // A null manager means no Direct3D device, and the source accepts that.
  EXPECT_EQ(source_ex->SetD3DManager(nullptr), S_OK);

  ComPtr<IMFGetService> service;
  ASSERT_EQ(source.query(service), S_OK);
  void* object = reinterpret_cast<void*>(1);
  // An unknown service must clear the caller's pointer as well as fail. A missing pointer, in the
  // second call, is reported as E_POINTER instead.
  EXPECT_EQ(service->GetService(kTestKey, IID_IUnknown, &object), MF_E_UNSUPPORTED_SERVICE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(service->GetService(kTestKey, IID_IUnknown, nullptr), E_POINTER);

  ComPtr<IKsControl> control;
  ASSERT_EQ(source.query(control), S_OK);
  KSPROPERTY property{};
  // Starts at 77, and at 5 before the KsEvent call: even a refused request has to set the returned
  // byte count to zero. KsMethod is called without the count pointer and must report that rather
  // than write through it.
  ULONG returned = 77;
  EXPECT_EQ(control->KsProperty(&property, sizeof(property), nullptr, 0, &returned),
            static_cast<HRESULT>(0x80070492));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(control->KsMethod(nullptr, 0, nullptr, 0, nullptr), E_POINTER);
  returned = 5;
  EXPECT_EQ(control->KsEvent(nullptr, 0, nullptr, 0, &returned), static_cast<HRESULT>(0x80070492));
  EXPECT_EQ(returned, 0u);

  // The source must not claim control over sample allocation; a client that found this interface
  // would be entitled to use it.
  ComPtr<IUnknown> allocator_control;
  EXPECT_EQ(source->QueryInterface(kIidSampleAllocatorControl, allocator_control.put_void()),
            E_NOINTERFACE);
  source->Shutdown();
}

// A presentation descriptor built by the test, to start the source with.
ComPtr<IMFPresentationDescriptor> descriptor_with(UINT32 width, UINT32 height, bool extra_attribute,
                                                  DWORD stream_id = 0, bool select = true,
                                                  std::optional<UINT32> matrix = std::nullopt,
                                                  std::optional<UINT32> range = std::nullopt) {
  // The defaults describe the format the source accepts, and each argument changes one property.
  // Tests can then alter a single thing and know what a refusal was about.
  ComPtr<IMFMediaType> type;
  MFCreateMediaType(type.put());
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  // The width is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
  // undefined. For 640 x 480 the result is 0x00000280000001E0.
  type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{width} << 32) | height);
  type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{30} << 32) | 1);
  type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64{1} << 32) | 1);
  type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
  // A stride of 1280 is right for this width in NV12 and adds nothing new. It shows whether the
  // source compares the properties that matter or demands an identical attribute set.
  if (extra_attribute) type->SetUINT32(MF_MT_DEFAULT_STRIDE, 1280);
  // Without a value the attribute is left out altogether, which is different from stating a wrong
  // one: a type that is silent about its colours is accepted.
  if (matrix) type->SetUINT32(MF_MT_YUV_MATRIX, *matrix);
  if (range) type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, *range);
  IMFMediaType* types[] = {type.get()};
  ComPtr<IMFStreamDescriptor> stream;
  MFCreateStreamDescriptor(stream_id, 1, types, stream.put());
  ComPtr<IMFMediaTypeHandler> handler;
  stream->GetMediaTypeHandler(handler.put());
  // A handler made from a list of types has no current type until one is set, and the current type
  // is what says which format the client chose.
  handler->SetCurrentMediaType(type.get());
  IMFStreamDescriptor* streams[] = {stream.get()};
  ComPtr<IMFPresentationDescriptor> descriptor;
  MFCreatePresentationDescriptor(1, streams, descriptor.put());
  // Streams in a newly created presentation descriptor are deselected, so the usual case has to
  // select its one. The argument is an index, not an identifier, so 0 is right even when stream_id
  // is 3.
  if (select) descriptor->SelectStream(0);
  return descriptor;
}

// Each row names a way to call Start and the expected code. The descriptors are temporaries that
// live until the Start call has returned.
TEST(MediaSource, StartChecksTheDescriptor) {
  struct Case {
    const char* name;
    std::function<HRESULT(IMFMediaSource*)> start;
    HRESULT expected;
  };
  // An empty variant as the start position means the current position. It is valid, unlike the
  // null pointer in the second row.
  PROPVARIANT empty;
  PropVariantInit(&empty);
  // Any GUID other than GUID_NULL serves as a time format the source does not know.
  const GUID other_format = MF_MT_SUBTYPE;
  const Case cases[] = {
      {"null descriptor", [&](IMFMediaSource* s) { return s->Start(nullptr, nullptr, &empty); }, E_INVALIDARG},
      {"null position",
       [&](IMFMediaSource* s) { return s->Start(descriptor_with(1280, 720, false).get(), nullptr, nullptr); },
       E_INVALIDARG},
      {"time format GUID_NULL",
       [&](IMFMediaSource* s) { return s->Start(descriptor_with(1280, 720, false).get(), &GUID_NULL, &empty); },
       S_OK},
      {"other time format",
       [&](IMFMediaSource* s) { return s->Start(descriptor_with(1280, 720, false).get(), &other_format, &empty); },
       MF_E_UNSUPPORTED_TIME_FORMAT},
      {"deselected stream",
       [&](IMFMediaSource* s) { return s->Start(descriptor_with(1280, 720, false, 0, false).get(), nullptr, &empty); },
       E_INVALIDARG},
      {"other stream id",
       [&](IMFMediaSource* s) { return s->Start(descriptor_with(1280, 720, false, 3).get(), nullptr, &empty); },
       E_INVALIDARG},
      {"640 x 480", [&](IMFMediaSource* s) { return s->Start(descriptor_with(640, 480, false).get(), nullptr, &empty); },
       MF_E_INVALIDMEDIATYPE},
      {"extra attributes",
       [&](IMFMediaSource* s) { return s->Start(descriptor_with(1280, 720, true).get(), nullptr, &empty); }, S_OK},
      {"our colours",
       [&](IMFMediaSource* s) {
         // States both colour properties with the values the source itself advertises, so naming
         // them must be as good as leaving them out.
         return s->Start(descriptor_with(1280, 720, false, 0, true, MFVideoTransferMatrix_BT709,
                                         MFNominalRange_16_235).get(),
                         nullptr, &empty);
       },
       S_OK},
      {"BT.601 matrix",
       [&](IMFMediaSource* s) {
         // The range is left out here, so the refusal is due to the matrix alone.
         return s->Start(descriptor_with(1280, 720, false, 0, true, MFVideoTransferMatrix_BT601).get(), nullptr,
                         &empty);
       },
       MF_E_INVALIDMEDIATYPE},
      {"full range",
       [&](IMFMediaSource* s) {
         // The matrix is left out here, so the refusal is due to the range alone.
         return s->Start(descriptor_with(1280, 720, false, 0, true, std::nullopt, MFNominalRange_0_255).get(),
                         nullptr, &empty);
       },
       MF_E_INVALIDMEDIATYPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source for each row: on one that had already started, an accepted Start would report
    // an updated stream instead of a new one.
    auto source = new_source();
    EXPECT_EQ(c.start(source.get()), c.expected);
    // Draining does not wait, so these events must be queued by the time Start returns. The new
    // stream comes first, because a client needs the stream before it learns that the source runs.
    // A refused Start must queue nothing.
    const auto types = event_types(drain_events(source.get()));
    if (SUCCEEDED(c.expected)) {
      EXPECT_EQ(types, (std::vector<MediaEventType>{MENewStream, MESourceStarted}));
    } else {
      EXPECT_TRUE(types.empty());
    }
    source->Shutdown();
  }
}

TEST(MediaSource, StartEventsCarryTheStreamAndOneTime) {
  auto source = new_source();
  ASSERT_EQ(start_with_own_descriptor(source.get()), S_OK);
  auto events = drain_events(source.get());
  ASSERT_EQ(event_types(events), (std::vector<MediaEventType>{MENewStream, MESourceStarted}));
  PROPVARIANT value;
  PropVariantInit(&value);
  // The new-stream event carries the stream object as its value, which is how a client first gets
  // hold of the stream.
  ASSERT_EQ(events[0]->GetValue(&value), S_OK);
  ASSERT_EQ(value.vt, VT_UNKNOWN);
  // QueryInterface takes a reference of its own, which keeps the stream alive when
  // PropVariantClear drops the one in the event's value.
  ComPtr<IMFMediaStream> stream;
  ASSERT_EQ(value.punkVal->QueryInterface(__uuidof(IMFMediaStream), stream.put_void()), S_OK);
  PropVariantClear(&value);

  ComPtr<IMFMediaSource> stream_source;
  ASSERT_EQ(stream->GetMediaSource(stream_source.put()), S_OK);
  EXPECT_EQ(stream_source.get(), source.get());

  // The stream has its own queue, separate from the source's, and its started event is found
  // there.
  auto stream_events = drain_events(stream.get());
  ASSERT_EQ(event_types(stream_events), (std::vector<MediaEventType>{MEStreamStarted}));
  PROPVARIANT source_time, stream_time;
  PropVariantInit(&source_time);
  PropVariantInit(&stream_time);
  events[1]->GetValue(&source_time);
  stream_events[0]->GetValue(&stream_time);
  // Start times are 64-bit integers in units of 100 ns. Source and stream must report the same
  // value, so it has to be read from the clock once and used for both events.
  ASSERT_EQ(source_time.vt, VT_I8);
  ASSERT_EQ(stream_time.vt, VT_I8);
  EXPECT_EQ(source_time.hVal.QuadPart, stream_time.hVal.QuadPart);

  // Starting again keeps the existing stream, so the source announces an updated one instead of a
  // new one.
  ASSERT_EQ(start_with_own_descriptor(source.get()), S_OK);
  EXPECT_EQ(event_types(drain_events(source.get())), (std::vector<MediaEventType>{MEUpdatedStream, MESourceStarted}));
  source->Shutdown();
}

TEST(MediaSource, StopPauseAndShutdown) {
  auto source = new_source();
  auto stream = started_stream(source.get());
  // A live source cannot pause. The refusal must also leave the state alone, so the stream is
  // still running in the check that follows.
  EXPECT_EQ(source->Pause(), MF_E_INVALID_STATE_TRANSITION);
  MF_STREAM_STATE state = MF_STREAM_STATE_STOPPED;
  ASSERT_EQ(stream->GetStreamState(&state), S_OK);
  EXPECT_EQ(state, MF_STREAM_STATE_RUNNING);
  ASSERT_EQ(source->Stop(), S_OK);
  // Stopping a stopped source succeeds and still queues a stopped event on both the source and the
  // stream. Two calls therefore give exactly two events in each queue, which also relies on
  // started_stream leaving both queues empty.
  ASSERT_EQ(source->Stop(), S_OK);
  EXPECT_EQ(event_types(drain_events(source.get())), (std::vector<MediaEventType>{MESourceStopped, MESourceStopped}));
  EXPECT_EQ(event_types(drain_events(stream.get())), (std::vector<MediaEventType>{MEStreamStopped, MEStreamStopped}));

  ASSERT_EQ(source->Shutdown(), S_OK);
  // A repeated Shutdown is harmless and succeeds, while the other calls on the source report
  // MF_E_SHUTDOWN from here on.
  EXPECT_EQ(source->Shutdown(), S_OK);
  DWORD characteristics = 0;
  EXPECT_EQ(source->GetCharacteristics(&characteristics), MF_E_SHUTDOWN);
  EXPECT_EQ(start_with_own_descriptor(source.get()), MF_E_SHUTDOWN);
  ComPtr<IMFMediaEvent> event;
  EXPECT_EQ(source->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()), MF_E_SHUTDOWN);
}

// --- the stream --------------------------------------------------------------------------------------------

TEST(MediaStream, EmptyRingGivesBlackSamplesAndCreatesNoFile) {
  // An earlier test may have left a frame in the ring. The result is not checked because the file
  // may just as well not exist; the check at the end of the test covers both cases.
  DeleteFileW(ring_path().c_str());
  auto source = new_source();
  auto stream = started_stream(source.get());
  // The answer is already queued when RequestSample returns, so the drain can follow without a
  // wait.
  ASSERT_EQ(stream->RequestSample(nullptr), S_OK);
  auto events = drain_events(stream.get());
  ASSERT_EQ(event_types(events), (std::vector<MediaEventType>{MEMediaSample}));
  auto sample = sample_of(events[0].get());
  ASSERT_TRUE(sample);
  EXPECT_TRUE(is_black(bytes_of(sample.get())));
  LONGLONG duration = 0;
  ASSERT_EQ(sample->GetSampleDuration(&duration), S_OK);
  // One frame at 30 a second in units of 100 ns: 10,000,000 / 30 is 333,333 after truncation.
  EXPECT_EQ(duration, 333333);
  ComPtr<IUnknown> token;
  // The request came without a token, so the attribute must be missing from the sample, not
  // present with a null value.
  EXPECT_EQ(sample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, token.put_void()), MF_E_ATTRIBUTENOTFOUND);
  // The source only reads the ring. Looking for a frame must not create the file, which is the
  // publisher's to make.
  EXPECT_EQ(GetFileAttributesW(ring_path().c_str()), INVALID_FILE_ATTRIBUTES);
  source->Shutdown();
}

TEST(MediaStream, DeliversExactlyTheFramePublishedByAnotherProcess) {
  // The publisher has exited by the time its result is known, so the frame is read from what it
  // left in the file.
  ASSERT_TRUE(publish_from_other_process(7));
  auto source = new_source();
  auto stream = started_stream(source.get());
  ASSERT_EQ(stream->RequestSample(nullptr), S_OK);
  // Two requests against one published frame: the source repeats the latest frame instead of
  // waiting for a newer one.
  ASSERT_EQ(stream->RequestSample(nullptr), S_OK);
  auto events = drain_events(stream.get());
  ASSERT_EQ(events.size(), 2u);
  // With seed 7 the pattern starts at 707 >> 2 = 176, and the next byte is 720 >> 2 = 180. A
  // shifted or partly copied frame therefore does not match.
  const auto expected = *patterned_frame(7);
  auto first = sample_of(events[0].get());
  auto second = sample_of(events[1].get());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two vectors of 1,382,400 bytes
  // each.
  EXPECT_TRUE(bytes_of(first.get()) == expected);
  EXPECT_TRUE(bytes_of(second.get()) == expected);
  LONGLONG t1 = 0, t2 = 0;
  first->GetSampleTime(&t1);
  second->GetSampleTime(&t2);
  // Equal times are allowed, because the two requests may fall within one tick of the clock.
  EXPECT_LE(t1, t2);
  ASSERT_EQ(source->Shutdown(), S_OK);
  // Released at shutdown: the file is no longer mapped, so it can be deleted.
  EXPECT_TRUE(DeleteFileW(ring_path().c_str()));
}

TEST(MediaStream, RequestsWithAndWithoutTokensThroughPauseAndResume) {
  auto source = new_source();
  ComPtr<IMFPresentationDescriptor> descriptor;
  ASSERT_EQ(source->CreatePresentationDescriptor(descriptor.put()), S_OK);
  auto stream = started_stream(source.get());

  auto direct = make_token();
  ASSERT_EQ(stream->RequestSample(direct.get()), S_OK);
  auto events = drain_events(stream.get());
  ASSERT_EQ(events.size(), 1u);
  ComPtr<IUnknown> carried;
  // The token comes back as the very same object, which is how a client matches a sample to its
  // request.
  ASSERT_EQ(sample_of(events[0].get())->GetUnknown(MFSampleExtension_Token, IID_IUnknown, carried.put_void()), S_OK);
  EXPECT_EQ(carried.get(), direct.get());

  ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_PAUSED), S_OK);
  auto a = make_token();
  auto b = make_token();
  // While paused, requests are accepted and held back. The one without a token goes in the middle,
  // so that a lost or swapped entry shows in the order of the answers.
  ASSERT_EQ(stream->RequestSample(a.get()), S_OK);
  ASSERT_EQ(stream->RequestSample(nullptr), S_OK);
  ASSERT_EQ(stream->RequestSample(b.get()), S_OK);
  EXPECT_TRUE(drain_events(stream.get()).empty());
  // Resuming answers the held requests at once and in the order they were made, one sample for
  // each.
  ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), S_OK);
  events = drain_events(stream.get());
  ASSERT_EQ(event_types(events), (std::vector<MediaEventType>{MEMediaSample, MEMediaSample, MEMediaSample}));
  std::vector<IUnknown*> tokens;
  for (auto& event : events) {
    ComPtr<IUnknown> token;
    // For the middle sample this call fails and leaves `token` empty, which puts the expected null
    // into the list.
    sample_of(event.get())->GetUnknown(MFSampleExtension_Token, IID_IUnknown, token.put_void());
    // Raw pointers are enough here, since `a` and `b` keep the token objects alive until the
    // comparison.
    tokens.push_back(token.get());
  }
  EXPECT_EQ(tokens, (std::vector<IUnknown*>{a.get(), nullptr, b.get()}));

  // Queues one request while paused and then stops, to see whether it comes back when the stream
  // runs again.
  ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_PAUSED), S_OK);
  ASSERT_EQ(stream->RequestSample(a.get()), S_OK);
  ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_STOPPED), S_OK);
  EXPECT_EQ(stream->RequestSample(nullptr), MF_E_MEDIA_SOURCE_WRONGSTATE);
  // A stopped stream cannot go straight to paused; it has to run first.
  EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_PAUSED), MF_E_INVALID_STATE_TRANSITION);
  ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), S_OK);
  EXPECT_TRUE(drain_events(stream.get()).empty());  // the paused request was dropped by the stop
  // The states run from 0 for stopped to 2 for running, so 3 is the first invalid value.
  EXPECT_EQ(stream->SetStreamState(static_cast<MF_STREAM_STATE>(3)), E_INVALIDARG);
  source->Shutdown();
}

TEST(MediaStream, EveryMethodFailsAfterTheSourceShutsDown) {
  // The stream reference is taken before the shutdown and kept after it. A client can hold one for
  // as long as it likes, so each method has to notice the source's state by itself.
  auto source = new_source();
  auto stream = started_stream(source.get());
  ASSERT_EQ(source->Shutdown(), S_OK);
  ComPtr<IMFMediaEvent> event;
  EXPECT_EQ(stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()), MF_E_SHUTDOWN);
  EXPECT_EQ(stream->RequestSample(nullptr), MF_E_SHUTDOWN);
  EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), MF_E_SHUTDOWN);
  MF_STREAM_STATE state{};
  EXPECT_EQ(stream->GetStreamState(&state), MF_E_SHUTDOWN);
  ComPtr<IMFMediaSource> back;
  EXPECT_EQ(stream->GetMediaSource(back.put()), MF_E_SHUTDOWN);
  ComPtr<IMFStreamDescriptor> descriptor;
  EXPECT_EQ(stream->GetStreamDescriptor(descriptor.put()), MF_E_SHUTDOWN);
  EXPECT_EQ(stream->QueueEvent(MEStreamTick, GUID_NULL, S_OK, nullptr), MF_E_SHUTDOWN);
}

TEST(MediaStream, RequestSampleBeforeStartIsRefused) {
  // The stream is obtained by starting the source, so the state in which requests are refused is
  // reached by stopping it again.
  auto source = new_source();
  ComPtr<IMFPresentationDescriptor> descriptor;
  ASSERT_EQ(source->CreatePresentationDescriptor(descriptor.put()), S_OK);
  auto stream = started_stream(source.get());
  ASSERT_EQ(source->Stop(), S_OK);
  // Clears the stopped event, so the later check for an empty queue sees what the refused request
  // did and nothing else.
  drain_events(stream.get());
  EXPECT_EQ(stream->RequestSample(nullptr), MF_E_MEDIA_SOURCE_WRONGSTATE);
  EXPECT_TRUE(drain_events(stream.get()).empty());
  source->Shutdown();
}

// --- a Media Foundation client none of us wrote: Wine's source reader ---------------------------------------

class ReadCallback final : public TestComObject<IMFSourceReaderCallback> {
 public:
  // A manual-reset event that starts unset. It stays signalled after a callback until read()
  // resets it for the next request.
  ReadCallback() : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  // The reader may call this on a thread of its own. The event is set last, so status and sample
  // are complete before read() wakes and looks at them. The sample is shared into a ComPtr because
  // the reader's pointer is only lent for the call.
  HRESULT STDMETHODCALLTYPE OnReadSample(HRESULT status, DWORD, DWORD flags, LONGLONG, IMFSample* sample) override {
    status_ = status;
    flags_ = flags;
    if (sample != nullptr) sample_ = ComPtr<IMFSample>::share(sample);
    SetEvent(done_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnFlush(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnEvent(DWORD, IMFMediaEvent*) override { return S_OK; }

  // One asynchronous read: its sample, or nothing.
  ComPtr<IMFSample> read(IMFSourceReader* reader) {
    // Both are cleared before the request goes out, since the callback may arrive before
    // ReadSample returns. Clearing them later could wipe out the answer and leave the wait to run
    // to its limit.
    ResetEvent(done_);
    sample_.reset();
    // In asynchronous mode the four output pointers must be null; the results come through
    // OnReadSample.
    if (FAILED(reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, nullptr, nullptr, nullptr))) {
      return {};
    }
    if (WaitForSingleObject(done_, 30000) != WAIT_OBJECT_0) return {};  // a guard only
    // A successful read may still carry no sample, for instance for a gap in the stream. The
    // caller then gets an empty pointer and tries again.
    return SUCCEEDED(status_) ? sample_ : ComPtr<IMFSample>{};
  }

 private:
  // Not public, so the object can be destroyed only through its last Release. The event is closed
  // there because a pending callback may still need it for as long as a reference exists.
  virtual ~ReadCallback() { CloseHandle(done_); }
  HANDLE done_;
  // A failure until a callback says otherwise.
  HRESULT status_ = E_FAIL;
  DWORD flags_ = 0;
  ComPtr<IMFSample> sample_;
};

// Checks that the reader settled on the source's own format. The sample bytes are compared without
// any conversion, so the tests depend on this.
void expect_nv12_720p(IMFSourceReader* reader) {
  ComPtr<IMFMediaType> type;
  ASSERT_EQ(reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, type.put()), S_OK);
  GUID subtype{};
  ASSERT_EQ(type->GetGUID(MF_MT_SUBTYPE, &subtype), S_OK);
  EXPECT_EQ(subtype, MFVideoFormat_NV12);
  UINT64 size = 0;
  ASSERT_EQ(type->GetUINT64(MF_MT_FRAME_SIZE, &size), S_OK);
  EXPECT_EQ(size, (UINT64{1280} << 32) | 720);
}

TEST(SourceReader, ReadsThePublishedFrameSynchronously) {
  // A seed not used by the other tests, so a frame left over from one of them would not match.
  ASSERT_TRUE(publish_from_other_process(21));
  auto activate = create_activate();
  auto source = activate_source(activate.get());
  ComPtr<IMFSourceReader> reader;
  ASSERT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, reader.put()), S_OK);
  expect_nv12_720p(reader.get());
  const auto expected = *patterned_frame(21);
  int frames = 0;
  // A read may succeed without a sample, so 20 attempts are allowed for 3 frames. The limit turns
  // a source that delivers nothing into a failed count instead of an endless loop.
  for (int attempt = 0; attempt < 20 && frames < 3; ++attempt) {
    DWORD index = 0, flags = 0;
    LONGLONG time = 0;
    ComPtr<IMFSample> sample;
    ASSERT_EQ(reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &index, &flags, &time, sample.put()), S_OK);
    ASSERT_EQ(flags & MF_SOURCE_READERF_ERROR, 0u);
    if (!sample) continue;
    EXPECT_TRUE(bytes_of(sample.get()) == expected);
    ++frames;
  }
  EXPECT_EQ(frames, 3);
  reader.reset();  // the reader shuts the source down with itself
  DWORD characteristics = 0;
  EXPECT_EQ(source->GetCharacteristics(&characteristics), MF_E_SHUTDOWN);
  // The source is already shut down, so the activation object only has to let go of it.
  EXPECT_EQ(activate->DetachObject(), S_OK);
}

TEST(SourceReader, ReadsThePublishedFrameThroughACallback) {
  ASSERT_TRUE(publish_from_other_process(22));
  auto source = new_source();
  // The object starts with a count of one that belongs to its creator. Adopting takes over that
  // reference; adding another would leave the callback alive for good.
  auto callback = ComPtr<ReadCallback>::adopt(new ReadCallback);
  ComPtr<IMFAttributes> attributes;
  ASSERT_EQ(MFCreateAttributes(attributes.put(), 1), S_OK);
  // This attribute is what puts the reader into asynchronous mode, and it has to be in place when
  // the reader is created.
  ASSERT_EQ(attributes->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, static_cast<IMFSourceReaderCallback*>(callback.get())),
            S_OK);
  ComPtr<IMFSourceReader> reader;
  ASSERT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), attributes.get(), reader.put()), S_OK);
  expect_nv12_720p(reader.get());
  const auto expected = *patterned_frame(22);
  int frames = 0;
  for (int attempt = 0; attempt < 20 && frames < 3; ++attempt) {
    auto sample = callback->read(reader.get());
    if (!sample) continue;
    EXPECT_TRUE(bytes_of(sample.get()) == expected);
    ++frames;
  }
  EXPECT_EQ(frames, 3);
  // Releasing the reader shuts the source down here too, though the test still holds the source
  // and the callback.
  reader.reset();
  DWORD characteristics = 0;
  EXPECT_EQ(source->GetCharacteristics(&characteristics), MF_E_SHUTDOWN);
}

// --- error information: the text report() hands the caller ---------------------------------------------

// Leaves `text` as the thread's error information, as an earlier failing call would.
void leave_error_information(const wchar_t* text) {
  // The error object is filled through ICreateErrorInfo, but the thread's slot takes an
  // IErrorInfo, hence the query between the two.
  ComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(CreateErrorInfo(create.put()), S_OK);
  // SetDescription is declared with a non-const string although it does not modify it.
  create->SetDescription(const_cast<LPOLESTR>(text));
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(create.query(info), S_OK);
  ASSERT_EQ(SetErrorInfo(0, info.get()), S_OK);
}

// Memory running out while a paused stream queues a request (its list grows with the lifecycle and
// request locks held) poisons those locks: from then on every method fails, and the caller reads which
// lock from the thread's error information, never an earlier call's text.
TEST(ErrorInformation, APoisonedLockIsNamedToTheCaller) {
  auto source = new_source();
  auto stream = started_stream(source.get());
  // Paused, so that each request is added to the waiting list. A running stream would answer at
  // once and the list would not grow.
  ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_PAUSED), S_OK);
  drain_events(stream.get());
  // The counter covers the whole process, so the checks below look at the increase from here.
  const int originated = seams().originated_errors.load();

  // The list takes a new block every few dozen requests: queue until the growth meets no memory.
  HRESULT queued = S_OK;
  int failed_allocations = 0;
  // Stops at the first request that fails. The limit of 4096 is far above a few dozen, so it ends
  // the loop only if the list never needs memory.
  for (int request = 0; request < 4096 && queued == S_OK; ++request) {
    // Armed anew for each request and disarmed at the end of the round, so one allocation at most
    // fails per request and the calls after the loop have memory again.
    FailingAllocations failing{1};
    queued = stream->RequestSample(nullptr);
    // Read before `failing` goes out of scope; the outer variable keeps the count of the last
    // round for the check after the loop.
    failed_allocations = failing.failed();
    if (queued == S_OK) {
      // A request that met a failed allocation and still reported success would have hidden the
      // failure, and the test would then be looking at the wrong request.
      ASSERT_EQ(failed_allocations, 0) << "an allocation failed and the request still succeeded";
    }
  }
  ASSERT_EQ(queued, E_OUTOFMEMORY);
  EXPECT_EQ(failed_allocations, 1);
  EXPECT_EQ(seams().originated_errors.load(), originated);  // out of memory carries no message

  // Plants an old text in the thread's slot. If the next failing call did not replace it, the
  // caller would read this one.
  leave_error_information(L"an earlier failure");
  DWORD characteristics = 0;
  EXPECT_EQ(source->GetCharacteristics(&characteristics), E_FAIL);
  EXPECT_EQ(error_description(), L"lifecycle mutex poisoned");
  EXPECT_EQ(error_description(), L"");  // taken by the caller with the first read

  // The stream fails on the same lock as the source, since its methods take the lifecycle lock as
  // well.
  EXPECT_EQ(stream->RequestSample(nullptr), E_FAIL);
  EXPECT_EQ(error_description(), L"lifecycle mutex poisoned");
  MF_STREAM_STATE state{};
  EXPECT_EQ(stream->GetStreamState(&state), E_FAIL);
  EXPECT_EQ(error_description(), L"lifecycle mutex poisoned");
  // Even Shutdown needs the poisoned lock and is refused, so this test cannot shut its source down
  // the way the others do.
  EXPECT_EQ(source->Shutdown(), E_FAIL);
  EXPECT_EQ(error_description(), L"lifecycle mutex poisoned");
  // One originated error for each refused call: GetCharacteristics, RequestSample, GetStreamState
  // and Shutdown.
  EXPECT_EQ(seams().originated_errors.load(), originated + 4);
}

// A failure without a message leaves the caller no error information at all.
TEST(ErrorInformation, AFailureWithoutAMessageOriginatesNone) {
  auto source = new_source();
  const int originated = seams().originated_errors.load();
  // Pausing is refused in any state, so the source need not be started to get a failure that has a
  // code but no text.
  EXPECT_EQ(source->Pause(), MF_E_INVALID_STATE_TRANSITION);
  EXPECT_EQ(error_description(), L"");
  EXPECT_EQ(seams().originated_errors.load(), originated);
  source->Shutdown();
}

// --- the seams the Wine run replaced ---------------------------------------------------------------------

TEST(Seams, TheDllMadeItsAgileReferencesThroughTheReplacedImport) {
  // Other tests add to this counter too, so only the increase counts. At least one is required and
  // no exact number, because how many references a source makes is its own affair. With no
  // increase, the replaced import was not the one the DLL called.
  const int before = seams().agile_references.load();
  auto source = new_source();
  EXPECT_GT(seams().agile_references.load(), before);
  source->Shutdown();
}

}  // namespace
}  // namespace mirelvanta::vcam::testing
