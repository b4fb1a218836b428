// The folders of engine/ include downwards only: engine/core/ stands on
// nothing but engine/platform/, and no subsystem reaches up into engine/app/,
// which puts them all together.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// "engine/<folder>/" of every `#include "engine/...` line of `path`.
std::vector<std::string> included_folders(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  const std::string prefix = "#include \"engine/";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    size_t slash = line.find('/', prefix.size());
    if (slash != std::string::npos) out.push_back(line.substr(prefix.size(), slash - prefix.size()));
  }
  return out;
}

TEST(Layout, IncludesRunDownwards) {
  const fs::path engine = fs::path(QBK_SOURCE_DIR) / "engine";
  struct Rule {
    const char* folder;
    std::set<std::string> may_not_include;
  };
  const std::set<std::string> above_core = {"app", "render", "input_audio", "ruby_ext", "services", "devtools"};
  const Rule rules[] = {
      {"core", above_core},
      {"render", {"app"}},
      {"input_audio", {"app"}},
      {"ruby_ext", {"app"}},
      {"services", {"app"}},
      {"devtools", {"app"}},
      {"platform", {"app"}},
  };
  size_t files = 0;
  for (const Rule& rule : rules) {
    for (const auto& entry : fs::directory_iterator(engine / rule.folder)) {
      ++files;
      for (const std::string& folder : included_folders(entry.path()))
        EXPECT_EQ(rule.may_not_include.count(folder), 0u)
            << entry.path().filename() << " in engine/" << rule.folder << " includes engine/" << folder << "/";
    }
  }
  EXPECT_GT(files, 0u) << "no sources under " << engine;
}

}  // namespace
