// The bytes of a fake agent release (tests/self_update/fake_release.cpp, built for the tests'
// processor) that answers "version" with the given version.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace velmora::testing {

inline std::string fake_release(std::string_view version) {
  static constexpr std::string_view marker = "@@fake-release-version@@";
  std::ifstream in(TAVRILO_FAKE_RELEASE_PATH, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string program = bytes.str();
  const auto at = program.find(marker);
  EXPECT_NE(at, std::string::npos) << "no version slot in " << TAVRILO_FAKE_RELEASE_PATH;
  EXPECT_LT(version.size(), 32u);
  if (at == std::string::npos || version.size() >= 32) return program;
  program.replace(at + marker.size(), version.size(), version);
  program[at + marker.size() + version.size()] = '\0';
  return program;
}

}  // namespace velmora::testing
