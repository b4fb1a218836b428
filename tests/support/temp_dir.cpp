/*
 * Creates a uniquely named directory under the system temporary directory and removes it with
 * everything in it on destruction; the helpers resolve relative paths below it.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qbk-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, hence the writable string; failure throws, so every
  // TempDir has a path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  fs::remove_all(path, ec);
}

void TempDir::write(const std::string& relative, const std::string& contents) const {
  fs::path p = fs::path(path) / relative;
  // Missing parents are created first so the ofstream can open the file.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << contents;
}

std::string TempDir::read(const std::string& relative) const {
  std::ifstream in(fs::path(path) / relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempDir::exists(const std::string& relative) const {
  return fs::exists(fs::path(path) / relative);
}
