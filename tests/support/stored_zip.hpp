// Zip archives of stored (uncompressed) entries written straight into memory, fast enough for
// archives of a million entries: what a hostile bundle can hold without any tool being slow to
// make it. Past 65,535 entries the archive ends with the zip64 records, as zip tools write them.
#pragma once

#include <boost/crc.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::testing {

namespace detail {
inline void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace detail

// An archive of `count` entries; entry(i) gives the i-th entry's name and content. A name ending
// in "/" is a directory entry.
inline std::string stored_zip(std::size_t count,
                              const std::function<std::pair<std::string, std::string>(std::size_t)>& entry) {
  using detail::put_le;
  std::string out;
  std::string central;
  for (std::size_t i = 0; i < count; ++i) {
    const auto [name, content] = entry(i);
    boost::crc_32_type crc;
    crc.process_bytes(content.data(), content.size());
    const std::uint64_t offset = out.size();
    put_le(out, 0x04034b50, 4);
    put_le(out, 20, 2);    // version needed
    put_le(out, 0, 2);     // flags
    put_le(out, 0, 2);     // stored
    put_le(out, 0, 2);     // time
    put_le(out, 0x21, 2);  // date
    put_le(out, crc.checksum(), 4);
    put_le(out, content.size(), 4);
    put_le(out, content.size(), 4);
    put_le(out, name.size(), 2);
    put_le(out, 0, 2);
    out += name;
    out += content;

    const bool zip64_offset = offset >= 0xFFFFFFFF;
    put_le(central, 0x02014b50, 4);
    put_le(central, 0x031e, 2);  // made by: Unix
    put_le(central, zip64_offset ? 45 : 20, 2);
    put_le(central, 0, 2);
    put_le(central, 0, 2);
    put_le(central, 0, 2);
    put_le(central, 0x21, 2);
    put_le(central, crc.checksum(), 4);
    put_le(central, content.size(), 4);
    put_le(central, content.size(), 4);
    put_le(central, name.size(), 2);
    put_le(central, zip64_offset ? 12 : 0, 2);  // extra field
    put_le(central, 0, 2);                      // comment
    put_le(central, 0, 2);                      // disk
    put_le(central, 0, 2);                      // internal attributes
    const bool directory = !name.empty() && name.back() == '/';
    put_le(central, std::uint64_t{directory ? 040755u : 0100644u} << 16, 4);
    put_le(central, zip64_offset ? 0xFFFFFFFF : offset, 4);
    central += name;
    if (zip64_offset) {
      put_le(central, 0x0001, 2);
      put_le(central, 8, 2);
      put_le(central, offset, 8);
    }
  }
  const std::uint64_t central_offset = out.size();
  out += central;
  const bool zip64 = count > 0xFFFE || central_offset >= 0xFFFFFFFF;
  if (zip64) {
    const std::uint64_t record = out.size();
    put_le(out, 0x06064b50, 4);
    put_le(out, 44, 8);  // size of the rest of this record
    put_le(out, 45, 2);
    put_le(out, 45, 2);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, count, 8);
    put_le(out, count, 8);
    put_le(out, central.size(), 8);
    put_le(out, central_offset, 8);
    put_le(out, 0x07064b50, 4);  // locator
    put_le(out, 0, 4);
    put_le(out, record, 8);
    put_le(out, 1, 4);
  }
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 2);
  put_le(out, 0, 2);
  put_le(out, zip64 ? 0xFFFF : count, 2);
  put_le(out, zip64 ? 0xFFFF : count, 2);
  put_le(out, zip64 ? 0xFFFFFFFF : central.size(), 4);
  put_le(out, zip64 ? 0xFFFFFFFF : central_offset, 4);
  put_le(out, 0, 2);
  return out;
}

}  // namespace velmora::testing
