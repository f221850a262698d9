// A window that shows one URL as a QR code, large enough to scan from the screen.
#pragma once

#include <QDialog>
#include <QImage>
#include <string>

class QLabel;

namespace httpserver {

class TQrCode;

/// Shows the QR code of a URL with the URL beneath it. GUI thread.
class TQrCodeDialog : public QDialog {
  Q_OBJECT

 public:
  /// Smallest side of the drawn code in pixels: a phone camera reads it from across a desk.
  static constexpr int kMinimumSide = 320;

  explicit TQrCodeDialog(const std::string& url, QWidget* parent = nullptr);

  /// The code as drawn: dark modules black on white, with the quiet zone, `scale` pixels a module.
  static QImage CodeImage(const TQrCode& code, int scale);
  /// The image shown (null when the URL does not fit a QR code).
  const QImage& Image() const { return image_; }

 private:
  QImage image_;
};

}  // namespace httpserver
