// QR codes of short texts (the server's URLs), as a module matrix and as terminal text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

/// A QR code: a square of dark and light modules, without its quiet zone.
class TQrCode {
 public:
  /// The light border every reader needs around the symbol, in modules.
  static constexpr int kQuietZone = 4;

  /// The code of `text` (error correction level M); none when the text does not fit a QR code.
  static std::optional<TQrCode> Encode(std::string_view text);

  /// Modules a side.
  int Size() const { return size_; }
  /// The module in column `x`, row `y` is dark; outside the symbol everything is light.
  bool Dark(int x, int y) const;

 private:
  TQrCode(int size, std::vector<bool> modules) : size_(size), modules_(std::move(modules)) {}

  int size_;
  std::vector<bool> modules_;
};

/// The code as lines of UTF-8 half blocks for a terminal, two rows of modules a line, with a quiet
/// zone of `quietZone` modules. Light modules are drawn (as a terminal draws text light on dark),
/// dark ones left blank.
std::string QrTerminalText(const TQrCode& code, int quietZone = 2);

}  // namespace httpserver
