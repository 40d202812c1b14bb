// Writes the program's window icon as a PNG file, for the desktop's application menu.
#include <QGuiApplication>
#include <QImage>
#include <cstdio>

#include "ui/resources.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qs-write-icon OUT.png\n");
    return 2;
  }
  HICON icon = LoadIconA(&QuillstaveResources, IDI_MAIN);
  QImage image(reinterpret_cast<const uchar*>(icon->pixels), icon->width, icon->height, icon->width * 4, QImage::Format_ARGB32);
  return image.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
