// Minimal reader for the benchmark data files: two-dimensional C-order .npy
// arrays of little-endian float32 ("<f4") or int32 ("<i4"). Benchmarks only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvara::bench {

// Loads a whole array file into one contiguous row-major vector, so that a row is a plain pointer
// into it. The loader checks signature, element type and order before it sizes the buffer, and a
// failed check throws std::runtime_error naming the path.
template <typename T>
struct Matrix {
  std::size_t rows = 0, cols = 0;
  std::vector<T> data;
  // With 128 columns, row 2 starts at element 256. The caller keeps i below rows, and the pointer
  // holds until data is resized or destroyed.
  const T* row(std::size_t i) const { return data.data() + i * cols; }
};

template <typename T>
Matrix<T> load_npy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  char magic[8];
  in.read(magic, 8);
  if (!in || std::memcmp(magic, "\x93NUMPY", 6) != 0) throw std::runtime_error("not a .npy file: " + path);
  std::size_t header_len = 0;
  // Major version 1 stores the header length in two little-endian bytes, so 0 and 1 give 256;
  // otherwise it takes four.
  if (magic[6] == 1) {
    unsigned char b[2];
    in.read(reinterpret_cast<char*>(b), 2);
    header_len = b[0] | (b[1] << 8);
  } else {
    unsigned char b[4];
    in.read(reinterpret_cast<char*>(b), 4);
    header_len = b[0] | (b[1] << 8) | (b[2] << 16) | (std::size_t(b[3]) << 24);
  }
  std::string header(header_len, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header_len));
  const char* want = sizeof(T) == 4 && std::is_floating_point_v<T> ? "'<f4'" : "'<i4'";
  if (header.find(want) == std::string::npos || header.find("'fortran_order': False") == std::string::npos)
    throw std::runtime_error(path + ": expected a C-order " + want + " array");
  const auto open = header.find('('), close = header.find(')');
  Matrix<T> m;
  // A one-dimensional shape such as "(5,)" yields one number and is rejected here.
  if (std::sscanf(header.c_str() + open, "(%zu, %zu)", &m.rows, &m.cols) != 2 || close == std::string::npos)
    throw std::runtime_error(path + ": expected a two-dimensional array");
  m.data.resize(m.rows * m.cols);
  in.read(reinterpret_cast<char*>(m.data.data()), static_cast<std::streamsize>(m.data.size() * sizeof(T)));
  // A short read sets the stream's failbit; extra bytes after the array go unnoticed.
  if (!in) throw std::runtime_error(path + ": truncated");
  return m;
}

}  // namespace kelvara::bench
