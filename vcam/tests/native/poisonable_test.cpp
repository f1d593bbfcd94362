/*
 * Pins down when an exception poisons a lock: one thrown while the guard is held does so
 * permanently, one already unwinding when the guard is taken does not. A bare check for an
 * exception in flight at release would pass the first test and fail the second.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/poisonable.hpp"

namespace mirelvanta::vcam {
namespace {

TEST(Poisonable, AHolderThatThrowsPoisonsTheLockForGood) {
  Poisonable<int> value{1};
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 2;
  }
  EXPECT_FALSE(value.poisoned());
  EXPECT_THROW(
      {
        auto guard = value.lock();
        **guard = 3;
        throw std::runtime_error("failed while holding");
      },
      std::runtime_error);
  EXPECT_TRUE(value.poisoned());
  EXPECT_FALSE(value.lock().has_value());
  EXPECT_FALSE(value.lock().has_value());  // the refusal released the mutex again
}

TEST(Poisonable, AnExceptionAlreadyInFlightBeforeLockingDoesNotPoison) {
  Poisonable<int> value{0};
  struct LocksDuringUnwinding {
    Poisonable<int>& target;
    // Runs while the exception thrown in the try block unwinds, so the guard is both taken and
    // released with that exception in flight.
    ~LocksDuringUnwinding() {
      auto guard = target.lock();
      if (guard) **guard = 5;
    }
  };
  try {
    LocksDuringUnwinding locker{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(**value.lock(), 5);
}

}  // namespace
}  // namespace mirelvanta::vcam
