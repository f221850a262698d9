// QR codes: the terminal rendering read back by a barcode reader, and texts too long for a code.
#include "app/QrCode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempHome.h"

namespace httpserver {
namespace {

/// The terminal text back as modules: true for light. Two rows a line; an odd last row is
/// padded light.
std::vector<std::vector<bool>> LightModules(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    std::vector<bool> upper;
    std::vector<bool> lower;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper.push_back(false);
        lower.push_back(false);
        ++i;
        continue;
      }
      const std::string cell = line.substr(i, 3);
      upper.push_back(cell == "\u2580" || cell == "\u2588");
      lower.push_back(cell == "\u2584" || cell == "\u2588");
      i += 3;
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

/// Writes the modules as a portable bitmap, `scale` pixels a module, light modules white.
void WriteBitmap(const std::filesystem::path& file, const std::vector<std::vector<bool>>& light, int scale) {
  std::ofstream out(file);
  const std::size_t width = light.front().size() * static_cast<std::size_t>(scale);
  out << "P1\n" << width << " " << light.size() * static_cast<std::size_t>(scale) << "\n";
  for (const auto& row : light) {
    for (int repeat = 0; repeat < scale; ++repeat) {
      for (const bool module : row) {
        for (int i = 0; i < scale; ++i) out << (module ? "0 " : "1 ");
      }
      out << "\n";
    }
  }
}

TEST(QrCodeTest, TerminalTextReadsBackAsTheUrl) {
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg (zbar-tools) missing";
  const std::string url = "https://[2001:db8::5]:8443/";
  const auto code = TQrCode::Encode(url);
  ASSERT_TRUE(code);
  const std::string text = QrTerminalText(*code);
  const auto light = LightModules(text);
  // Two modules of quiet zone all round; the half-block lines hold two rows each.
  EXPECT_EQ(light.front().size(), static_cast<std::size_t>(code->Size() + 4));
  EXPECT_GE(light.size(), static_cast<std::size_t>(code->Size() + 4));
  EXPECT_TRUE(light[0][0]);
  EXPECT_FALSE(light[2][2]);  // the dark corner of the top left finder pattern

  testing::TempHome home;
  const std::filesystem::path file = home.Path() / "code.pbm";
  WriteBitmap(file, light, 4);
  std::string output;
  FILE* reader = ::popen(("zbarimg --quiet --raw '" + file.string() + "'").c_str(), "r");
  ASSERT_NE(reader, nullptr);
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, reader)) > 0;) output.append(buffer, n);
  ::pclose(reader);
  EXPECT_EQ(output, url + "\n");
}

TEST(QrCodeTest, ModulesOutsideTheSymbolAreLightAndOverlongTextsHaveNoCode) {
  const auto code = TQrCode::Encode("http://192.0.2.2:80/");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->Size() % 4, 1);  // 21, 25, 29, ... modules a side
  EXPECT_TRUE(code->Dark(0, 0));
  EXPECT_FALSE(code->Dark(-1, 0));
  EXPECT_FALSE(code->Dark(code->Size(), 0));
  EXPECT_FALSE(TQrCode::Encode(std::string(4000, 'x')));
}

}  // namespace
}  // namespace httpserver
