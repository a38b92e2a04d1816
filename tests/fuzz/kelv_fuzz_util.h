// Shared by the data-file and log fuzz targets: a scratch directory per
// process (on /dev/shm when present: syncs there cost nothing) and whole-file
// writes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelvara::fuzz {

inline std::string scratch_dir() {
  namespace fs = std::filesystem;
  const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = root / ("kelvara_fuzz_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  static std::string created;
  created = dir.string();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(created, ec);
  });
  return created;
}

inline void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) __builtin_trap();
  std::fclose(f);
}

}  // namespace kelvara::fuzz
