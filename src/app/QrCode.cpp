/*
 * Turns a text into a matrix of modules with libqrencode and draws that matrix as lines of text.
 * Encode copies the library's result, so a TQrCode owns its modules and outlives the library's
 * object. QrTerminalText reads them only through Dark, whose answer for positions outside the
 * symbol also yields the quiet zone.
 */
#include "app/QrCode.h"

#include <qrencode.h>

#include <memory>
#include <string>

namespace httpserver {

std::optional<TQrCode> TQrCode::Encode(std::string_view text) {
  // A string_view need not end in a NUL, which the library's C string parameter requires.
  const std::string terminated(text);
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(terminated.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return std::nullopt;
  const int size = code->width;
  std::vector<bool> modules(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  // In libqrencode's bytes the lowest bit is the module's colour; the other bits tell its role in
  // the symbol and are masked off.
  for (std::size_t i = 0; i < modules.size(); ++i) modules[i] = (code->data[i] & 1) != 0;
  return TQrCode(size, std::move(modules));
}

bool TQrCode::Dark(int x, int y) const {
  if (x < 0 || y < 0 || x >= size_ || y >= size_) return false;
  return modules_[static_cast<std::size_t>(y) * static_cast<std::size_t>(size_) +
                  static_cast<std::size_t>(x)];
}

std::string QrTerminalText(const TQrCode& code, int quietZone) {
  // Index: upper module light (1) + lower module light (2).
  static constexpr const char* kCells[] = {" ", "\u2580", "\u2584", "\u2588"};
  std::string text;
  const int first = -quietZone;
  const int end = code.Size() + quietZone;
  for (int y = first; y < end; y += 2) {
    for (int x = first; x < end; ++x) {
      const int upper = code.Dark(x, y) ? 0 : 1;
      // An odd height leaves the last line without a lower row. With 21 modules and a zone of 2, y
      // runs from -2 to 22: 25 rows make 13 lines, and the last has blank lower halves.
      const int lower = (y + 1 < end && !code.Dark(x, y + 1)) ? 2 : 0;
      text += kCells[upper + lower];
    }
    text += '\n';
  }
  return text;
}

}  // namespace httpserver
