/*
 * Lets the cores run in memory, with shared pointers in place of COM references. A test sets
 * failures in a World, hands a Media that shares it to the cores, then reads back the queued
 * events and the samples they carry. Most operations ask the World first whether to fail, and on
 * success record their arguments in the object concerned. Queues and the World have separate
 * mutexes, because tests call the cores from several threads.
 */
#pragma once

// Substitutes for the Media Foundation operations the stream and source cores use: in-memory event
// queues, buffers, samples and agile references that record what the cores did with them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/status.hpp"

namespace mirelvanta::vcam::fake {

// Tokens, streams, sources and descriptors: anything that only needs an identity.
struct Object : std::enable_shared_from_this<Object> {
  // Objects must be owned by a shared_ptr: set_token and make_token_ref get a raw pointer and
  // regain ownership through shared_from_this, which otherwise throws.
  explicit Object(std::string n) : name(std::move(n)) {}
  std::string name;
};

struct Buffer {
  explicit Buffer(std::uint32_t size) : bytes(new std::uint8_t[size]), max_length(size) {}
  std::unique_ptr<std::uint8_t[]> bytes;  // uninitialised, like a fresh Media Foundation buffer
  std::uint32_t max_length;
  // Stays 0 until set_current_length, so a test can tell whether the core made that call.
  std::uint32_t current_length = 0;
  bool locked = false;
};

struct Sample {
  std::vector<std::shared_ptr<Buffer>> buffers;
  // Empty until set, which keeps a missing time stamp distinct from a time of 0.
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> duration;
  std::shared_ptr<Object> token;
};

struct Event {
  std::uint32_t type = 0;
  std::optional<std::int64_t> time;  // the VT_I8 value of the started events
  std::shared_ptr<Sample> sample;    // MEMediaSample
  std::shared_ptr<Object> unknown;   // MENewStream / MEUpdatedStream
};

struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> events;
  bool shut_down = false;

  vcam::Status push(Event event) {
    std::lock_guard lock{mutex};
    if (shut_down) return hresult::kShutdown;
    events.push_back(std::move(event));
    // Wakes every waiter. One takes the event, and the others find their condition false again and
    // go on waiting.
    changed.notify_all();
    return hresult::kOk;
  }
  // Blocking GetEvent: the next event, or MF_E_SHUTDOWN once the queue is shut down.
  vcam::Status wait(Event& out) {
    std::unique_lock lock{mutex};
    // The condition is tested before blocking, so an event pushed earlier is not missed, and again
    // after each wake, which covers spurious ones.
    changed.wait(lock, [&] { return shut_down || !events.empty(); });
    // Shutdown wins over queued events: with three still queued, the next wait answers kShutdown
    // and delivers none of them.
    if (shut_down) return hresult::kShutdown;
    out = std::move(events.front());
    events.pop_front();
    return hresult::kOk;
  }
  // Never blocks and ignores shut_down, so events that wait() no longer hands out can still be
  // examined here.
  std::vector<Event> drain() {
    std::lock_guard lock{mutex};
    std::vector<Event> out(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    events.clear();
    return out;
  }
  bool is_shut_down() {
    std::lock_guard lock{mutex};
    return shut_down;
  }
};

// Shared by every copy of a Media: the clock, and the operations a test wants to fail.
struct World {
  std::atomic<std::int64_t> clock{10'000'000};
  std::mutex mutex;
  // Keyed by the operation's method name. A misspelled key matches nothing and the operation
  // simply succeeds.
  std::map<std::string, vcam::HResult> failures;
  std::atomic<int> token_refs_alive{0};

  void fail(const std::string& operation, vcam::HResult code) {
    std::lock_guard lock{mutex};
    // Stays in force for every later call until overwritten; setting kOk makes the operation
    // succeed again.
    failures[operation] = code;
  }
  vcam::Status check(const char* operation) {
    std::lock_guard lock{mutex};
    auto found = failures.find(operation);
    return found == failures.end() ? vcam::Status{hresult::kOk} : vcam::Status{found->second};
  }
};

// An agile reference to a token: counted so that tests can see every one released.
struct TokenRef {
  // Has no world and is therefore not counted, so the empty reference the core declares before
  // make_token_ref leaves the total alone.
  TokenRef() = default;
  TokenRef(std::shared_ptr<Object> o, std::shared_ptr<World> w) : object(std::move(o)), world(std::move(w)) {
    ++world->token_refs_alive;
  }
  // Takes over the count instead of raising it: the source's world becomes null, so its destructor
  // subtracts nothing. A paused request moves its reference into the entry and then the deque with
  // the count still at 1, and popping it brings the count to 0. Declaring the moves also removes
  // copying.
  TokenRef(TokenRef&& other) noexcept : object(std::move(other.object)), world(std::move(other.world)) {}
  TokenRef& operator=(TokenRef&& other) noexcept {
    if (this != &other) {
      // Gives up the reference held so far, which would otherwise stay in the count for good.
      reset();
      object = std::move(other.object);
      world = std::move(other.world);
    }
    return *this;
  }
  ~TokenRef() { reset(); }
  void reset() {
    // A non-null world marks a counted reference. Clearing it afterwards makes a second reset, or
    // the destructor after a reset, harmless.
    if (world) --world->token_refs_alive;
    world.reset();
    object.reset();
  }
  std::shared_ptr<Object> object;
  std::shared_ptr<World> world;
};

struct Media {
  // Each default-constructed Media gets a World of its own, so a test must copy its Media into the
  // cores to share the clock and failures.
  std::shared_ptr<World> world = std::make_shared<World>();

  using EventQueue = std::shared_ptr<Queue>;
  using DescriptorPtr = std::shared_ptr<Object>;
  using DescriptorRef = std::shared_ptr<Object>;
  using DescriptorOut = std::shared_ptr<Object>&;
  using SourceRef = std::shared_ptr<Object>;
  using SourceOut = std::shared_ptr<Object>&;
  using StreamRef = std::shared_ptr<Object>;
  using StreamUnknown = std::shared_ptr<Object>;
  using TokenPtr = Object*;
  using Token = std::shared_ptr<Object>;
  using TokenRef = fake::TokenRef;
  using Buffer = std::shared_ptr<fake::Buffer>;
  using Sample = std::shared_ptr<fake::Sample>;

  static TokenPtr pointer(const Token& token) { return token.get(); }

  vcam::Status create_event_queue(EventQueue& out) {
    if (auto s = world->check("create_event_queue"); s.failed()) return s;
    out = std::make_shared<Queue>();
    return hresult::kOk;
  }
  vcam::Status shutdown_queue(EventQueue& queue) {
    std::lock_guard lock{queue->mutex};
    // Done before the failure check, so a failure set by the test changes only the reported result
    // and blocked readers still wake.
    queue->shut_down = true;
    queue->changed.notify_all();
    return world->check("shutdown_queue");
  }
  vcam::Status make_descriptor_ref(const DescriptorPtr& descriptor, DescriptorRef& out) {
    if (auto s = world->check("make_descriptor_ref"); s.failed()) return s;
    out = descriptor;
    return hresult::kOk;
  }
  // Consults no failure entry, and neither does resolve_source, so a failure set under either name
  // has no effect.
  vcam::Status resolve_descriptor(DescriptorRef& ref, DescriptorOut out) {
    out = ref;
    return hresult::kOk;
  }
  vcam::Status resolve_source(SourceRef& ref, SourceOut out) {
    out = ref;
    return hresult::kOk;
  }
  vcam::Status resolve_stream(StreamRef& ref, StreamUnknown& out) {
    if (auto s = world->check("resolve_stream"); s.failed()) return s;
    out = ref;
    return hresult::kOk;
  }
  vcam::Status make_token_ref(TokenPtr token, TokenRef& out) {
    if (auto s = world->check("make_token_ref"); s.failed()) return s;
    // Needs a non-null token; request_sample stores an empty entry for a null one instead of
    // calling this.
    out = TokenRef{token->shared_from_this(), world};
    return hresult::kOk;
  }
  vcam::Status resolve_token(TokenRef& ref, Token& out) {
    if (auto s = world->check("resolve_token"); s.failed()) return s;
    out = ref.object;
    return hresult::kOk;
  }
  // Returns the old value and advances by one: 10000000, then 10000001. No two calls get the same
  // time, even from different threads.
  std::int64_t system_time() { return world->clock.fetch_add(1); }
  vcam::Status create_buffer(std::uint32_t size, Buffer& out) {
    if (auto s = world->check("create_buffer"); s.failed()) return s;
    out = std::make_shared<fake::Buffer>(size);
    return hresult::kOk;
  }
  vcam::Status lock_buffer(Buffer& buffer, std::uint8_t*& bytes) {
    if (auto s = world->check("lock_buffer"); s.failed()) return s;
    buffer->locked = true;
    bytes = buffer->bytes.get();
    return hresult::kOk;
  }
  vcam::Status unlock_buffer(Buffer& buffer) {
    // As in shutdown_queue, the state changes first, so a set failure still leaves the buffer
    // unlocked.
    buffer->locked = false;
    return world->check("unlock_buffer");
  }
  vcam::Status set_current_length(Buffer& buffer, std::uint32_t length) {
    if (auto s = world->check("set_current_length"); s.failed()) return s;
    buffer->current_length = length;
    return hresult::kOk;
  }
  vcam::Status create_sample(Sample& out) {
    if (auto s = world->check("create_sample"); s.failed()) return s;
    out = std::make_shared<fake::Sample>();
    return hresult::kOk;
  }
  vcam::Status add_buffer(Sample& sample, Buffer& buffer) {
    if (auto s = world->check("add_buffer"); s.failed()) return s;
    // The sample shares the buffer rather than copying it, so later changes to the buffer show
    // through the sample.
    sample->buffers.push_back(buffer);
    return hresult::kOk;
  }
  vcam::Status set_sample_time(Sample& sample, std::int64_t time) {
    if (auto s = world->check("set_sample_time"); s.failed()) return s;
    sample->time = time;
    return hresult::kOk;
  }
  vcam::Status set_sample_duration(Sample& sample, std::int64_t duration) {
    if (auto s = world->check("set_sample_duration"); s.failed()) return s;
    sample->duration = duration;
    return hresult::kOk;
  }
  vcam::Status set_token(Sample& sample, TokenPtr token) {
    if (auto s = world->check("set_token"); s.failed()) return s;
    sample->token = token->shared_from_this();
    return hresult::kOk;
  }
  vcam::Status queue_sample(EventQueue& queue, Sample& sample) {
    if (auto s = world->check("queue_sample"); s.failed()) return s;
    // 213 equals media_event::kMediaSample, by which tests pick out samples, so the two must stay
    // equal. The failure check has released the World's mutex before push takes the queue's.
    return queue->push(Event{213, std::nullopt, sample, nullptr});
  }
  vcam::Status queue_stream_event(EventQueue& queue, std::uint32_t type, StreamUnknown& stream) {
    if (auto s = world->check("queue_stream_event"); s.failed()) return s;
    return queue->push(Event{type, std::nullopt, nullptr, stream});
  }
  vcam::Status queue_time_event(EventQueue& queue, std::uint32_t type, std::int64_t time) {
    if (auto s = world->check("queue_time_event"); s.failed()) return s;
    return queue->push(Event{type, time, nullptr, nullptr});
  }
  vcam::Status queue_plain_event(EventQueue& queue, std::uint32_t type) {
    if (auto s = world->check("queue_plain_event"); s.failed()) return s;
    return queue->push(Event{type, std::nullopt, nullptr, nullptr});
  }
};

}  // namespace mirelvanta::vcam::fake
