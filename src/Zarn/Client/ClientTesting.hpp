// Test support of the client: temporary directories (the store's), files written into them,
// and the text that code writes to a stream.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "src/Realize/StoreTesting.hpp"

namespace zarn::client::testing {

using realize::testing::TempDir;

// The path of `name` inside the directory.
inline std::string inDir(const TempDir& dir, const std::string& name) { return dir.path + "/" + name; }

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

inline std::string fileContent(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// What `body` writes to the stream it is given; an exception of `body` passes through after the
// stream is closed, with what was written until then in `written`.
inline std::string captured(const std::function<void(std::FILE*)>& body, std::string* written = nullptr) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* f = ::open_memstream(&buf, &size);
  auto finish = [&] {
    std::fclose(f);
    std::string s(buf, size);
    std::free(buf);
    return s;
  };
  try {
    body(f);
  } catch (...) {
    std::string s = finish();
    if (written) *written = s;
    throw;
  }
  return finish();
}

// Runs `body` in `dir` as the working directory, and returns to the previous one afterwards.
class InDirectory {
public:
  explicit InDirectory(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  ~InDirectory() { std::filesystem::current_path(previous_); }

private:
  std::filesystem::path previous_;
};

// A fresh working directory for a run of the client, with neither ZARN_CACHE nor ZARN_TEMP set
// while it lasts.
struct Workspace {
  TempDir dir;
  InDirectory in{dir.path};
  Workspace() { clearSettings(); }
  ~Workspace() { clearSettings(); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  static void clearSettings() {
    ::unsetenv("ZARN_CACHE");
    ::unsetenv("ZARN_TEMP");
  }
};

}  // namespace zarn::client::testing
