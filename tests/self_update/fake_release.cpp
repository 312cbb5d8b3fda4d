// A stand-in for a downloaded agent release: a real executable of the processor the tests are
// built for, answering "version" as an agent does. The version it reports is the text after
// the marker below; tests set it in a copy of this program by overwriting those bytes
// (fake_release.hpp).
#include <cstdio>
#include <cstring>

namespace {

// The marker, then room for a version of up to 31 characters ended by a NUL. Volatile, so the
// text stays in the file as written and is read from there at run time.
volatile const char kVersionSlot[24 + 32] = "@@fake-release-version@@1.0.25";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "version") != 0) return 2;
  char version[32] = {};
  for (std::size_t i = 0; i + 1 < sizeof version && kVersionSlot[24 + i] != '\0'; ++i)
    version[i] = kVersionSlot[24 + i];
  std::printf("%s\nvariant: base+cloudlink+terminal\ncapabilities: cloudlink,terminal\n", version);
  return 0;
}
