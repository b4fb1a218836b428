// A temporary directory for one test: created empty, removed with everything in it.
#pragma once
#include <string>

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `contents` to `relative` (parent directories are created).
  void write(const std::string& relative, const std::string& contents) const;
  // Reads a file below the directory; "" when it is missing.
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  std::string file(const std::string& relative) const { return path + "/" + relative; }

  std::string path;
};
