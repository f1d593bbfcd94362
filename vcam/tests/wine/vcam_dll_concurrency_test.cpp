// The shipped DLL driven from several threads at once, as the frame server and its clients do: activation,
// sample requests against shutdown, a blocking event wait, and weak references against the last release.
// Each race runs many rounds; a lost wake-up, a second source or a use after free shows as a wrong answer,
// a hang (caught by the guard waits) or a crash.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dll_harness.hpp"

#include <mferror.h>

namespace mirelvanta::vcam::testing {
namespace {

constexpr DWORD kGuardMilliseconds = 120000;  // a guard against a hang only, never a timing expectation

// Lets a number of threads go at once. Spins instead of std::barrier, whose waiting in GCC 12 on Windows
// (no futex: a condition variable pool) can miss a wake-up (GCC bug 106183).
class StartGate {
 public:
  explicit StartGate(int threads) : waiting_(threads) {}
  void arrive_and_wait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

// The object's COM identity, to tell whether two interface pointers belong to one object.
IUnknown* identity_of(IUnknown* object) {
  ComPtr<IUnknown> unknown;
  if (FAILED(object->QueryInterface(IID_IUnknown, unknown.put_void()))) return nullptr;
  return unknown.get();  // compared only while the caller still holds the object
}

// Runs `body` on a thread that COM knows (the frame server's threads are in the multithreaded apartment).
template <class Body>
std::thread com_thread(Body body) {
  return std::thread([body = std::move(body)]() mutable {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    body();
    CoUninitialize();
  });
}

TEST(Concurrency, TwoConcurrentActivationsYieldOneSource) {
  for (int round = 0; round < 50; ++round) {
    auto activate = create_activate();
    StartGate start{2};
    IMFMediaSource* sources[2] = {nullptr, nullptr};
    HRESULT results[2] = {E_FAIL, E_FAIL};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.push_back(com_thread([&, i] {
        start.arrive_and_wait();
        results[i] = activate->ActivateObject(__uuidof(IMFMediaSource), reinterpret_cast<void**>(&sources[i]));
      }));
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(results[0], S_OK) << "round " << round;
    ASSERT_EQ(results[1], S_OK) << "round " << round;
    EXPECT_EQ(identity_of(sources[0]), identity_of(sources[1])) << "round " << round;
    sources[0]->Release();
    sources[1]->Release();
    EXPECT_EQ(activate->ShutdownObject(), S_OK);
  }
}

TEST(Concurrency, RequestSampleRacingShutdown) {
  for (int round = 0; round < 20; ++round) {
    auto source = new_source();
    auto stream = started_stream(source.get());
    std::atomic<bool> shut{false};
    std::atomic<int> requests{0};
    std::atomic<int> unexpected{0};
    std::atomic<int> after_shutdown_ok{0};
    auto requester = com_thread([&] {
      auto token = make_token();
      for (;;) {
        const bool was_shut = shut.load();
        const HRESULT hr = stream->RequestSample(requests % 2 == 0 ? token.get() : nullptr);
        ++requests;
        if (hr == MF_E_SHUTDOWN) break;
        if (hr != S_OK) ++unexpected;
        if (was_shut) ++after_shutdown_ok;  // a request that began after Shutdown returned must be refused
      }
    });
    auto shutter = com_thread([&] {
      while (requests.load() < 5) std::this_thread::yield();
      EXPECT_EQ(source->Shutdown(), S_OK);
      shut = true;
    });
    shutter.join();
    requester.join();
    EXPECT_EQ(unexpected, 0) << "round " << round;
    EXPECT_EQ(after_shutdown_ok, 0) << "round " << round;
    ComPtr<IMFMediaEvent> event;
    EXPECT_EQ(stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()), MF_E_SHUTDOWN);
  }
}

TEST(Concurrency, BlockingGetEventIsWokenByShutdown) {
  for (int round = 0; round < 10; ++round) {
    auto source = new_source();
    auto stream = started_stream(source.get());
    drain_events(source.get());
    HANDLE waiting[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE returned[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HRESULT results[2] = {S_OK, S_OK};
    IMFMediaEventGenerator* generators[2] = {source.get(), stream.get()};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.push_back(com_thread([&, i] {
        SetEvent(waiting[i]);
        ComPtr<IMFMediaEvent> event;
        results[i] = generators[i]->GetEvent(0, event.put());  // blocks: nothing is queued
        SetEvent(returned[i]);
      }));
    }
    ASSERT_EQ(WaitForMultipleObjects(2, waiting, TRUE, kGuardMilliseconds), WAIT_OBJECT_0);
    // Both threads are about to wait or waiting; neither may return before the shutdown.
    EXPECT_EQ(WaitForMultipleObjects(2, returned, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_EQ(source->Shutdown(), S_OK);
    const DWORD woken = WaitForMultipleObjects(2, returned, TRUE, kGuardMilliseconds);
    EXPECT_EQ(woken, WAIT_OBJECT_0) << "a GetEvent still blocks after Shutdown";
    if (woken != WAIT_OBJECT_0) std::abort();  // the threads cannot be joined; fail loudly rather than hang
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(results[0], MF_E_SHUTDOWN);
    EXPECT_EQ(results[1], MF_E_SHUTDOWN);
    for (HANDLE handle : waiting) CloseHandle(handle);
    for (HANDLE handle : returned) CloseHandle(handle);
  }
}

TEST(Concurrency, LastReleaseRacingWeakReferenceResolve) {
  int resolved_alive = 0;
  for (int round = 0; round < 200; ++round) {
    auto activate = create_activate();
    ComPtr<IWeakReferenceSource> weak_source;
    ASSERT_EQ(activate.query(weak_source), S_OK);
    ComPtr<IWeakReference> weak;
    ASSERT_EQ(weak_source->GetWeakReference(weak.put()), S_OK);
    weak_source.reset();
    StartGate start{2};
    std::atomic<int> failures{0};
    auto releaser = com_thread([&] {
      start.arrive_and_wait();
      activate.reset();  // the last strong reference
    });
    auto resolver = com_thread([&] {
      start.arrive_and_wait();
      for (int attempt = 0; attempt < 50; ++attempt) {
        ComPtr<IInspectable> object;
        if (weak->Resolve(__uuidof(IMFActivate), object.put()) != S_OK) ++failures;
        if (!object) break;  // gone for good
        // A resolved object is alive and whole: it answers a call.
        ComPtr<IMFActivate> again;
        if (object.query(again) != S_OK) ++failures;
        UINT32 count = 99;
        if (again->GetCount(&count) != S_OK || count != 0) ++failures;
        ++resolved_alive;
      }
    });
    releaser.join();
    resolver.join();
    EXPECT_EQ(failures, 0) << "round " << round;
    ComPtr<IInspectable> after;
    EXPECT_EQ(weak->Resolve(IID_IUnknown, after.put()), S_OK);
    EXPECT_FALSE(after) << "round " << round;
  }
  RecordProperty("resolved_while_alive", resolved_alive);
}

}  // namespace
}  // namespace mirelvanta::vcam::testing
