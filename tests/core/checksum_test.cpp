#include "base/checksum.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

TEST(Checksum, KnownValuesAndStreaming) {
  TempDir d;
  EXPECT_EQ(CRC32FromFile(d.write("empty", "")).crc, 0u);
  EXPECT_EQ(CRC32FromFile(d.write("check", "123456789")).crc, 0xCBF43926u);
  // Longer than one read buffer: the streamed value equals the one-piece value.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  const auto r = CRC32FromFile(d.write("big", big));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.crc, crc32_update(0, big.data(), big.size()));
  std::uint32_t pieces = crc32_update(0, big.data(), 1000);
  pieces = crc32_update(pieces, big.data() + 1000, big.size() - 1000);
  EXPECT_EQ(pieces, r.crc);
}

// The size the caller saw when it opened the file only spares the read that confirms the
// end; a file that has grown or shrunk since is summed whole all the same.
TEST(Checksum, SizeSeenAtOpenNeverCutsTheFileShort) {
  TempDir d;
  const std::string text(5000, 'q');
  const std::string path = d.write("f", text);
  const std::uint32_t whole = crc32_update(0, text.data(), text.size());
  for (const std::optional<std::uint64_t> seen : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(5000),
                                                  std::optional<std::uint64_t>(10), std::optional<std::uint64_t>(9000),
                                                  std::optional<std::uint64_t>(0)}) {
    FileHandle fd = no_file;
    ASSERT_FALSE(open_for_reading(path, fd));
    const CrcResult r = CRC32FromFd(fd, path, seen);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.crc, whole) << (seen ? std::to_string(*seen) : "unknown");
  }
}

TEST(Checksum, UnreadablePathsFailAndAreLogged) {
  TempDir d;
  LogCapture log;
  for (const std::string& p : {d.mkdir("folder"), d.path("missing")}) {
    const auto r = CRC32FromFile(p);
    EXPECT_TRUE(r.error) << p;
    EXPECT_EQ(r.crc, 0u);
    EXPECT_NE(log.text().find("os.ReadFile " + p + " "), std::string::npos) << log.text();
  }
}

TEST(NiceSize, Thresholds) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "0"},           {0, "0"},           {1, "1 bytes"},       {1024, "1024 bytes"},
      {1025, "1.00 kiB"},  {1536, "1.50 kiB"}, {1048576, "1024.00 kiB"}, {1048577, "1.00 MiB"},
      {2621440, "2.50 MiB"},
  };
  for (const auto& [sz, text] : cases) EXPECT_EQ(NiceSize(sz), text) << sz;
}

}  // namespace
