// A zip bomb as a hostile cloud would serve it: one bzip2 entry of about 3.5 KB that unpacks to
// about 4.1 GB of zero bytes (zip64 sizes). Built in a second or two: one bzip2 block of 45 MB of
// zeros is compressed once and its bits are repeated, so no gigabytes are ever compressed.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace velmora::testing {

// Bytes each repeated block unpacks to, and the number of blocks of the default bomb.
inline constexpr unsigned long long ZIP_BOMB_BLOCK_BYTES = 45'000'000;
inline constexpr int ZIP_BOMB_BLOCKS = 91;

namespace detail {
constexpr const char* ZIP_BOMB_WRITER = R"PY(
import bz2, ctypes, struct, sys, zlib
blocks, block_bytes, out_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
one = bz2.compress(bytes(block_bytes), 9)
bits, total = int.from_bytes(one, "big"), len(one) * 8
END_MAGIC = 0x177245385090
# The stream is "BZh9", the block's bits, the end magic, the combined CRC, padding to a byte.
for pad in range(8):
    end = total - pad - 80
    if (bits >> (total - end - 48)) & ((1 << 48) - 1) == END_MAGIC:
        break
else:
    sys.exit("bzip2 stream without an end")
block_len = end - 32
block = (bits >> (total - end)) & ((1 << block_len) - 1)
block_crc = (block >> (block_len - 80)) & 0xFFFFFFFF
stream, n, combined = int.from_bytes(b"BZh9", "big"), 32, 0
for _ in range(blocks):
    stream, n = (stream << block_len) | block, n + block_len
    combined = (((combined << 1) | (combined >> 31)) & 0xFFFFFFFF) ^ block_crc
stream, n = (((stream << 48) | END_MAGIC) << 32) | combined, n + 80
pad = -n % 8
data = (stream << pad).to_bytes((n + pad) // 8, "big")
size = blocks * block_bytes
z = ctypes.CDLL("libz.so.1")
z.crc32_combine64.restype = ctypes.c_ulong
z.crc32_combine64.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int64]
one_crc = crc = zlib.crc32(bytes(block_bytes))
for _ in range(blocks - 1):
    crc = z.crc32_combine64(crc, one_crc, block_bytes)
name = b"bomb.bin"
extra = struct.pack("<HHQQ", 1, 16, size, len(data))
local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 46, 0, 12, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra))
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x031e, 46, 0, 12, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                      len(name), len(extra), 0, 0, 0, 0o100644 << 16, 0) + name + extra
body = local + name + extra + data
eocd = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, len(central), len(body), 0)
open(out_path, "wb").write(body + central + eocd)
)PY";
}  // namespace detail

// The bomb's bytes, made with python3 in `work_dir`; empty when it could not be made.
inline std::string make_zip_bomb(const std::filesystem::path& work_dir, int blocks = ZIP_BOMB_BLOCKS,
                                 unsigned long long block_bytes = ZIP_BOMB_BLOCK_BYTES) {
  const auto script = work_dir / "zip_bomb.py";
  const auto out = work_dir / "bomb.zip";
  std::ofstream(script) << detail::ZIP_BOMB_WRITER;
  const std::string command = "python3 '" + script.string() + "' " + std::to_string(blocks) + " " +
                              std::to_string(block_bytes) + " '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace velmora::testing
