/*
 * Turns a URL into a picture of black and white squares inside a dialog, with the URL as
 * selectable text beneath. The constructor encodes the URL and picks the scale, CodeImage draws at
 * that scale, and the result is kept in image_; a URL that cannot be encoded gets a message
 * instead and leaves image_ null.
 */
#include "app/window/QrCodeDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>
#include <optional>

#include "app/QrCode.h"

namespace httpserver {

QImage TQrCodeDialog::CodeImage(const TQrCode& code, int scale) {
  const int side = (code.Size() + 2 * TQrCode::kQuietZone) * scale;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < code.Size(); ++y) {
    for (int x = 0; x < code.Size(); ++x) {
      if (code.Dark(x, y)) {
        painter.fillRect((x + TQrCode::kQuietZone) * scale, (y + TQrCode::kQuietZone) * scale, scale, scale,
                         Qt::black);
      }
    }
  }
  return image;
}

TQrCodeDialog::TQrCodeDialog(const std::string& url, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("QrCodeDialog"));
  setWindowTitle(tr("QR code"));
  auto* layout = new QVBoxLayout(this);
  auto* picture = new QLabel(this);
  picture->setObjectName(QStringLiteral("lbQrCode"));
  picture->setAlignment(Qt::AlignCenter);
  if (const std::optional<TQrCode> code = TQrCode::Encode(url)) {
    const int modules = code->Size() + 2 * TQrCode::kQuietZone;
    // Rounds up so the picture reaches kMinimumSide, with at least 4 pixels a module. With 33
    // modules, (320 + 32) / 33 gives 10, so the side is 330 pixels; rounding down would give 9 and
    // only 297.
    image_ = CodeImage(*code, std::max(4, (kMinimumSide + modules - 1) / modules));
    picture->setPixmap(QPixmap::fromImage(image_));
  } else {
    picture->setText(tr("This address is too long for a QR code."));
  }
  layout->addWidget(picture);
  auto* caption = new QLabel(QString::fromStdString(url), this);
  caption->setObjectName(QStringLiteral("lbQrUrl"));
  caption->setAlignment(Qt::AlignCenter);
  caption->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(caption);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // Close has the reject role in Qt, so the button box reports it through rejected, not accepted.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace httpserver
