#pragma once
// Mirrors system declarations: checked like the system headers themselves.
#pragma GCC system_header

// Declarations that Debian's mingw-w64 headers lack, written from Microsoft's public documentation
// (learn.microsoft.com Win32 API reference and the Windows SDK metadata published with windows-rs).
// Everything else comes from the mingw-w64 headers themselves.

#include <windows.h>
#include <unknwn.h>
#include <objidl.h>
#include <inspectable.h>
#include <mfapi.h>
#include <mfidl.h>
#include <ks.h>
#include <ksproxy.h>

// --- combase: agile references (roapi.h / combaseapi.h, Windows 8.1+) ------------------------------
// AgileReferenceOptions: AGILEREFERENCE_DEFAULT = 0, AGILEREFERENCE_DELAYEDMARSHAL = 1
// (learn.microsoft.com/windows/win32/api/combaseapi/ne-combaseapi-agilereferenceoptions).
// IAgileReference itself is in mingw's objidl.h.
#ifndef MIRELVANTA_HAVE_AGILE_REFERENCE_OPTIONS
enum AgileReferenceOptions { AGILEREFERENCE_DEFAULT = 0, AGILEREFERENCE_DELAYEDMARSHAL = 1 };
#endif
// learn.microsoft.com/windows/win32/api/combaseapi/nf-combaseapi-rogetagilereference; exported by
// ole32.dll (mingw's libole32.a has the import).
extern "C" HRESULT WINAPI RoGetAgileReference(AgileReferenceOptions options, REFIID riid, IUnknown* pUnk,
                                              IAgileReference** ppAgileReference);

// --- WinRT error origination (roerrorapi.h) --------------------------------------------------------
// learn.microsoft.com/windows/win32/api/roerrorapi/nf-roerrorapi-rooriginateerrorw; the import is in
// mingw's libruntimeobject.a.
extern "C" BOOL WINAPI RoOriginateErrorW(HRESULT error, UINT cchMax, PCWSTR message);

// --- Weak references (weakreference.h) -------------------------------------------------------------
// IWeakReference {00000037-0000-0000-C000-000000000046}: Resolve(REFIID, IInspectable**)
// (learn.microsoft.com/windows/win32/api/weakreference/nn-weakreference-iweakreference).
MIDL_INTERFACE("00000037-0000-0000-C000-000000000046")
IWeakReference : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Resolve(REFIID riid, IInspectable** objectReference) = 0;
};
__CRT_UUID_DECL(IWeakReference, 0x00000037, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// IWeakReferenceSource {00000038-0000-0000-C000-000000000046}: GetWeakReference(IWeakReference**)
// (learn.microsoft.com/windows/win32/api/weakreference/nn-weakreference-iweakreferencesource).
MIDL_INTERFACE("00000038-0000-0000-C000-000000000046")
IWeakReferenceSource : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetWeakReference(IWeakReference** weakReference) = 0;
};
__CRT_UUID_DECL(IWeakReferenceSource, 0x00000038, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x46)

// --- IMFMediaStream2 (mfidl.h, Windows 8+) ---------------------------------------------------------
// {C5BC37D6-75C7-46A1-A132-81B5F723C20F}; slots after IMFMediaStream: SetStreamState(MF_STREAM_STATE),
// GetStreamState(MF_STREAM_STATE*) (learn.microsoft.com/windows/win32/api/mfidl/nn-mfidl-imfmediastream2;
// windows-rs IMFMediaStream2_Vtbl). MF_STREAM_STATE itself is in mingw's mfobjects.h.
MIDL_INTERFACE("C5BC37D6-75C7-46A1-A132-81B5F723C20F")
IMFMediaStream2 : public IMFMediaStream {
 public:
  virtual HRESULT STDMETHODCALLTYPE SetStreamState(MF_STREAM_STATE value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamState(MF_STREAM_STATE* value) = 0;
};
__CRT_UUID_DECL(IMFMediaStream2, 0xc5bc37d6, 0x75c7, 0x46a1, 0xa1, 0x32, 0x81, 0xb5, 0xf7, 0x23, 0xc2, 0x0f)

// --- IKsControl's interface id (ksproxy.h) ---------------------------------------------------------
// mingw's ksproxy.h declares the user-mode interface, and IID_IKsControl only as an extern that needs an
// import library; the __uuidof form is missing.
// {28F54685-06FD-11D2-B27A-00A0C9223196}
// (learn.microsoft.com/windows-hardware/drivers/ddi/ks/nn-ks-ikscontrol).
__CRT_UUID_DECL(IKsControl, 0x28f54685, 0x06fd, 0x11d2, 0xb2, 0x7a, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96)

// --- Device stream attributes (mfidl.h) ------------------------------------------------------------
// Meaning and types: learn.microsoft.com/windows/win32/medfound/mf-devicestream-stream-category,
// .../mf-devicestream-stream-id, .../mf-devicestream-frameserver-shared (UINT32, Windows 10 1703),
// .../mf-devicestream-attribute-framesource-types. Those pages do not print the key values; the values
// below are the Windows SDK's mfidl.h ones (also published as windows-rs constants of the same names).
namespace mirelvanta::vcam::compat {
// {2939E7B8-A62E-4579-B674-D4073DFABBBA}
inline constexpr GUID MF_DEVICESTREAM_STREAM_CATEGORY = {
    0x2939e7b8, 0xa62e, 0x4579, {0xb6, 0x74, 0xd4, 0x07, 0x3d, 0xfa, 0xbb, 0xba}};
// {11BD5120-D124-446B-88E6-17060257FFF9}
inline constexpr GUID MF_DEVICESTREAM_STREAM_ID = {
    0x11bd5120, 0xd124, 0x446b, {0x88, 0xe6, 0x17, 0x06, 0x02, 0x57, 0xff, 0xf9}};
// {1CB378E9-B279-41D4-AF97-34A243E68320}
inline constexpr GUID MF_DEVICESTREAM_FRAMESERVER_SHARED = {
    0x1cb378e9, 0xb279, 0x41d4, {0xaf, 0x97, 0x34, 0xa2, 0x43, 0xe6, 0x83, 0x20}};
// {17145FD1-1B2B-423C-8001-2B6833ED3588}
inline constexpr GUID MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES = {
    0x17145fd1, 0x1b2b, 0x423c, {0x80, 0x01, 0x2b, 0x68, 0x33, 0xed, 0x35, 0x88}};
// MFFrameSourceTypes_Color = 0x0001 (learn.microsoft.com/windows/win32/api/mfidl/ne-mfidl-mfframesourcetypes).
inline constexpr UINT32 MFFrameSourceTypes_Color = 1;
// PINNAME_VIDEO_CAPTURE {FB6C4281-0353-11D1-905F-0000C0CC16BA} (ksmedia.h; mingw declares it only as
// an extern needing an import library, so the value is spelled out here).
inline constexpr GUID PINNAME_VIDEO_CAPTURE = {
    0xfb6c4281, 0x0353, 0x11d1, {0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba}};
}  // namespace mirelvanta::vcam::compat

// --- Virtual camera (mfvirtualcamera.h, Windows 11 build 22000+) ----------------------------------
// learn.microsoft.com/windows/win32/api/mfvirtualcamera/nf-mfvirtualcamera-mfcreatevirtualcamera and
// .../ne-mfvirtualcamera-mfvirtualcameratype (-lifetime, -access). The function lives in
// mfsensorgroup.dll and is loaded at run time: it is absent before Windows 11 and under Wine.
enum MFVirtualCameraType { MFVirtualCameraType_SoftwareCameraSource = 0 };
enum MFVirtualCameraLifetime { MFVirtualCameraLifetime_Session = 0, MFVirtualCameraLifetime_System = 1 };
enum MFVirtualCameraAccess { MFVirtualCameraAccess_CurrentUser = 0, MFVirtualCameraAccess_AllUsers = 1 };

struct IMFCameraSyncObject;
// IMFVirtualCamera derives from IMFAttributes; its own slots in order (windows-rs IMFVirtualCamera_Vtbl):
// AddDeviceSourceInfo, AddProperty, AddRegistryEntry, Start, Stop, Remove, GetMediaSource,
// SendCameraProperty, CreateSyncEvent, CreateSyncSemaphore, Shutdown. The pointer always comes from
// MFCreateVirtualCamera, never from QueryInterface, so no interface id is declared.
struct IMFVirtualCamera : public IMFAttributes {
  virtual HRESULT STDMETHODCALLTYPE AddDeviceSourceInfo(LPCWSTR deviceSourceInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddProperty(const void* pKey, ULONG type, const BYTE* pbData, ULONG cbData) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddRegistryEntry(LPCWSTR entryName, LPCWSTR subkeyPath, DWORD dwRegType,
                                                     const BYTE* pbData, ULONG cbData) = 0;
  virtual HRESULT STDMETHODCALLTYPE Start(IMFAsyncCallback* pCallback) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE Remove() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource** ppMediaSource) = 0;
  virtual HRESULT STDMETHODCALLTYPE SendCameraProperty(REFGUID propertySet, ULONG propertyId, ULONG propertyFlags,
                                                       void* propertyPayload, ULONG propertyPayloadLength,
                                                       void* data, ULONG dataLength, ULONG* dataWritten) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateSyncEvent(REFGUID kseventSet, ULONG kseventId, ULONG kseventFlags,
                                                    HANDLE eventHandle, IMFCameraSyncObject** cameraSyncObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateSyncSemaphore(REFGUID kseventSet, ULONG kseventId, ULONG kseventFlags,
                                                        HANDLE semaphoreHandle, LONG semaphoreAdjustment,
                                                        IMFCameraSyncObject** cameraSyncObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
};

using MFCreateVirtualCameraFn = HRESULT(WINAPI*)(MFVirtualCameraType type, MFVirtualCameraLifetime lifetime,
                                                 MFVirtualCameraAccess access, LPCWSTR friendlyName,
                                                 LPCWSTR sourceId, const GUID* categories, ULONG categoryCount,
                                                 IMFVirtualCamera** virtualCamera);
