/*
 * Runs a test body on a pthread, because std::thread has no way to ask for a stack size, and joins
 * it before returning.
 */
#include "testing/small_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>

namespace ferrobake::testing {

void RunOnStackOf(size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  const int set = pthread_attr_setstacksize(&attr, stack_bytes);
  ASSERT_EQ(set, 0) << std::strerror(set);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // Passing &fn is valid because the join below keeps this frame alive until the body ends.
  const int made = pthread_create(&thread, &attr, body, &fn);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(made, 0) << std::strerror(made);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace ferrobake::testing
