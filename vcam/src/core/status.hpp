#pragma once

#include <cstdint>

namespace mirelvanta::vcam {

// A COM result code, kept as a plain integer so that the logic builds without Windows headers.
using HResult = std::int32_t;

namespace hresult {
inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kFail = static_cast<HResult>(0x80004005);
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003);
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002);
inline constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057);
inline constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000E);
inline constexpr HResult kShutdown = static_cast<HResult>(0xC00D3E85);                  // MF_E_SHUTDOWN
inline constexpr HResult kInvalidStateTransition = static_cast<HResult>(0xC00D3E82);    // MF_E_INVALID_STATE_TRANSITION
inline constexpr HResult kWrongState = static_cast<HResult>(0xC00D3E9B);                // MF_E_MEDIA_SOURCE_WRONGSTATE
inline constexpr HResult kInvalidStreamNumber = static_cast<HResult>(0xC00D36B3);       // MF_E_INVALIDSTREAMNUMBER
inline constexpr HResult kInvalidMediaType = static_cast<HResult>(0xC00D36B4);          // MF_E_INVALIDMEDIATYPE
inline constexpr HResult kUnsupportedService = static_cast<HResult>(0xC00D36BA);        // MF_E_UNSUPPORTED_SERVICE
inline constexpr HResult kUnsupportedTimeFormat = static_cast<HResult>(0xC00D36C5);     // MF_E_UNSUPPORTED_TIME_FORMAT
inline constexpr HResult kSetNotFound = static_cast<HResult>(0x80070492);  // HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND)
}  // namespace hresult

// The outcome of one operation: a result code and, for the failures that carry one, a message that the
// COM layer hands to the caller as error information. Messages are static texts.
struct Status {
  HResult code = hresult::kOk;
  const char* message = nullptr;

  constexpr Status() = default;
  constexpr Status(HResult c) : code(c) {}  // NOLINT: a bare code is a status without a message
  constexpr Status(HResult c, const char* m) : code(c), message(m) {}

  constexpr bool ok() const { return code >= 0; }
  constexpr bool failed() const { return code < 0; }
};

}  // namespace mirelvanta::vcam
