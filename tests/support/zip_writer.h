// ZIP archives made in memory for tests: every entry stored (not
// compressed), with its CRC, in the order given.
#pragma once
#include <string>
#include <utility>
#include <vector>

using ZipFiles = std::vector<std::pair<std::string, std::string>>;  // (name, data)

std::string zip_stored(const ZipFiles& files);
