#pragma once

#include <QIcon>
#include <QPixmap>

namespace corvessa {

/// The program's icon (window and tray): a blue database drum with a green clock, drawn at the usual sizes.
QIcon applicationIcon();

/// The pictures of the tray menu items.
enum class MenuPicture { ShowWindow, Autostart, BackupNow, Exit };

/// A 16 × 16 picture drawn with 24 bits per pixel; the colour of its bottom-left pixel is transparent.
QPixmap menuPicture(MenuPicture picture);

} // namespace corvessa
