// Writes the program's icon into an icon theme tree: <folder>/<size>x<size>/apps/corvessa.png at every size the
// program draws it. The build runs it, so the packaged icons are the very ones the window and the tray show.
#include "shell/Artwork.h"

#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    for (int size : corvessa::ApplicationIconSizes) {
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        const QString file = root.filePath(folder + QStringLiteral("/corvessa.png"));
        if (!root.mkpath(folder) || !corvessa::applicationIconImage(size).save(file, "PNG")) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(file));
            return 1;
        }
    }
    return 0;
}
