// Every input that ever crashed a fuzz target (fuzz/regressions/<target>/),
// and the seeds it starts from (fuzz/corpus/<target>/), run through the
// target again: a fault that comes back, or an invariant a seed breaks,
// aborts this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/targets.hpp"

namespace {

using kelbix_fuzz::Target;

const std::filesystem::path kFuzzDir = KELBIX_FUZZ_DIR;

std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzRegressionTest : public testing::TestWithParam<Target> {};

TEST_P(FuzzRegressionTest, SavedInputsPassAgain) {
  const Target& target = GetParam();
  std::size_t seeds = 0;
  for (const char* folder : {"regressions", "corpus"}) {
    for (const auto& file : FilesIn(kFuzzDir / folder / target.name)) {
      SCOPED_TRACE(file.string());
      // An abort names no file: the line before it does.
      std::fprintf(stderr, "running %s\n", file.c_str());
      const std::vector<std::uint8_t> bytes = ReadBytes(file);
      EXPECT_EQ(target.entry(bytes.data(), bytes.size()), 0);
      if (folder == std::string_view("corpus")) ++seeds;
    }
  }
  // The targets also meet the smallest input.
  EXPECT_EQ(target.entry(nullptr, 0), 0);
  EXPECT_GT(seeds, 0u) << "fuzz/corpus/" << target.name << " holds no seed";
}

INSTANTIATE_TEST_SUITE_P(, FuzzRegressionTest,
                         testing::ValuesIn(kelbix_fuzz::Targets().begin(),
                                           kelbix_fuzz::Targets().end()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
