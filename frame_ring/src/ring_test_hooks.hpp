#pragma once

// Instants that only the ring's own tests step into: while the writer's header marker is odd (to look at
// the file the way another process sees it), and around a reader's copy (to change the file the way a
// concurrent writer or another process would). Unset, each costs one test of a pointer.

namespace mirelvanta::ring_test_hooks {

struct Hook {
  void (*call)(void* context) = nullptr;
  void* context = nullptr;

  void operator()() const {
    if (call != nullptr) call(context);
  }
};

// RingWriter::start, right after the odd header_seq is stored and fenced.
inline Hook after_header_marker;
// RingReader::read_latest, after slot_seq and the timestamp were read, before the frame bytes are copied.
inline Hook before_frame_copy;
// RingReader::read_latest, after the frame bytes and the timestamp were read, before the re-checks.
inline Hook after_frame_copy;

}  // namespace mirelvanta::ring_test_hooks
