#pragma once

#include <QByteArray>
#include <QImage>

namespace corvessa {

/// Decodes a JPEG held in memory with libjpeg into an RGB image. Returns a null image when the bytes are not a
/// JPEG that libjpeg can read; never ends the program.
QImage decodeJpeg(const QByteArray& bytes);

/// The maker's logo of the header band, 153 × 65, decoded from the JPEG compiled into the program.
QImage makerLogo();

} // namespace corvessa
