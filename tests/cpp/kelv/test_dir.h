// A fresh directory per test, removed afterwards, with small helpers to read
// and write whole files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kelv/kelv_file.h"
#include "storage/database_paths.h"

namespace kelvara::kelv::testing {

// The data file of the database at `path` ("db" or "db.kelv").
inline io::IoResult<KelvFile> open_at(std::string_view path) {
  return KelvFile::open(storage::DatabasePaths::of(path).data_file);
}
// Maps the name the way open_at does, so a file created as "db" is found again through "db.kelv".
inline io::IoResult<KelvFile> create_at(std::string_view path, const KelvCreateOptions& options) {
  return KelvFile::create(storage::DatabasePaths::of(path).data_file, options);
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The pid keeps concurrent runs apart; suite and test name keep tests within one process
    // apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("kelvara_kelv_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    // A killed run skips TearDown and its pid can come round again, so leftovers go first; a
    // missing directory is no error here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Only builds the name; nothing is created on disk.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators skip no whitespace bytes. A file that cannot be opened yields an empty
  // vector, just like an empty file.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // Truncating leaves no old tail behind shorter contents; the destructor flushes and closes
  // before the caller reopens the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kelvara::kelv::testing
