// Unpacking a bundle held in memory and swapping it in (flushed to disk first): 64 files of
// 64 KiB each (4 MiB), stored or deflated; 10,000 files of 100 bytes, where the cost per entry
// (accounting, directories, log lines) shows. And the refusal of an archive of 1,000,000 entries,
// which must come before its directory is read.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "parts/deploy/bundle.hpp"
#include "tests/support/stored_zip.hpp"

namespace {

namespace fs = std::filesystem;

// An archive of `files` entries of `size` bytes of half-compressible text, made with libzip.
std::string make_archive(const fs::path& path, zip_int32_t method, int files, std::size_t size) {
  std::vector<std::string> contents;
  std::mt19937 rng(7);
  for (int i = 0; i < files; ++i) {
    std::string text;
    while (text.size() < size) text += "line " + std::to_string(rng() % 1000) + " of some program output\n";
    text.resize(size);
    contents.push_back(std::move(text));
  }
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (int i = 0; i < files; ++i) {
    zip_source_t* src = zip_source_buffer(zip, contents[i].data(), contents[i].size(), 0);
    const auto index = zip_file_add(zip, ("dir" + std::to_string(i % 8) + "/file" + std::to_string(i)).c_str(), src, 0);
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), method, 0);
  }
  zip_close(zip);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void unpack(benchmark::State& state, zip_int32_t method) {
  spdlog::set_level(spdlog::level::off);
  const fs::path root = fs::temp_directory_path() / ("bundle_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "programs");
  const std::string archive = make_archive(root / "bench.zip", method, 64, 64 * 1024);
  const velmora::parts::deploy::ZipManager manager(root / "programs");
  for (auto _ : state) {
    if (!manager.extract_zip("bench", archive).ok()) state.SkipWithError("unpacking failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 64 * 1024);
  fs::remove_all(root);
}

// A fresh programs directory under the temporary directory, removed at the end.
struct BenchDirectory {
  BenchDirectory() { fs::create_directories(root / "programs"); }
  ~BenchDirectory() { fs::remove_all(root); }
  fs::path root = fs::temp_directory_path() / ("bundle_bench_" + std::to_string(::getpid()));
};

void BM_UnpackManySmallFiles(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  const BenchDirectory dir;
  const std::string archive = velmora::testing::stored_zip(10'000, [](std::size_t i) {
    return std::pair{"dir" + std::to_string(i % 100) + "/file" + std::to_string(i), std::string(100, 'x')};
  });
  const velmora::parts::deploy::ZipManager manager(dir.root / "programs");
  for (auto _ : state) {
    if (!manager.extract_zip("bench", archive).ok()) state.SkipWithError("unpacking failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000);
}

void BM_RefuseAMillionEntries(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  const BenchDirectory dir;
  const std::string archive = velmora::testing::stored_zip(1'000'000, [](std::size_t) {
    return std::pair{std::string("d/"), std::string()};
  });
  const velmora::parts::deploy::ZipManager manager(dir.root / "programs");
  for (auto _ : state) {
    if (manager.extract_zip("bench", archive).ok()) state.SkipWithError("an archive of a million entries was taken");
  }
}

void BM_UnpackStored(benchmark::State& state) { unpack(state, ZIP_CM_STORE); }
void BM_UnpackDeflated(benchmark::State& state) { unpack(state, ZIP_CM_DEFLATE); }
BENCHMARK(BM_UnpackStored)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackDeflated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackManySmallFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseAMillionEntries)->Unit(benchmark::kMicrosecond);

}  // namespace
