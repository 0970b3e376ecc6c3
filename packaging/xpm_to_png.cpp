// Writes the program's XPM icon as the PNG file that the desktop entry names, so that the desktop
// shows the very picture the window carries.
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char *argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quorvel_xpm_to_png ICON.xpm ICON.png\n");
        return 2;
    }
    const QImage icon(QString::fromLocal8Bit(argv[1]), "XPM");
    if (icon.isNull()) {
        std::fprintf(stderr, "quorvel_xpm_to_png: %s is no XPM image\n", argv[1]);
        return 1;
    }
    if (!icon.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "quorvel_xpm_to_png: %s cannot be written\n", argv[2]);
        return 1;
    }
    return 0;
}
