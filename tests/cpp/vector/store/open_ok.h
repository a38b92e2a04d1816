// Opening a store in tests, including right after a child process holding it
// was killed: the kernel drops a killed process's file lock when the last
// reference to its open file goes, which can trail the parent's waitpid by a
// few milliseconds. Only that error is retried, for at most five seconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vector/store/vector_store.h"

namespace kelvara::vector::store::test_support {

inline VectorStore open_ok(const std::string& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto opened = VectorStore::open(path);
  while (!opened.ok() && opened.error().message() == "Database is locked by another process" &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    opened = VectorStore::open(path);
  }
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
  return std::move(opened).value();
}

}  // namespace kelvara::vector::store::test_support
