#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace corvessa {

/// The sizes at which the program's icon is drawn: those of the desktop's icon themes.
inline constexpr int ApplicationIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

/// The program's icon (window and tray): a blue database drum with a green clock, drawn at ApplicationIconSizes.
QIcon applicationIcon();

/// The program's icon drawn at `size` × `size` pixels on a transparent ground. Needs no application object, so the
/// build can write the icon theme's files with it.
QImage applicationIconImage(int size);

/// The pictures of the tray menu items.
enum class MenuPicture { ShowWindow, Autostart, BackupNow, Exit };

/// A 16 × 16 picture drawn with 24 bits per pixel; the colour of its bottom-left pixel is transparent.
QPixmap menuPicture(MenuPicture picture);

} // namespace corvessa
