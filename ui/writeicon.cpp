// Writes the program's icon for the desktop's icon theme: a PNG file at every size the theme
// lists and the scalable SVG, all drawn from the one picture the window shows.
#include <QDir>
#include <QFile>
#include <QImage>
#include <cstdio>

#include "ui/pictures.h"
#include "ui/resources.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: qs-write-icon FOLDER NAME\n  writes FOLDER/hicolor/<size>/apps/NAME.png and .svg\n");
    return 2;
  }
  const QString root = QString::fromLocal8Bit(argv[1]) + "/hicolor/", name = QString::fromLocal8Bit(argv[2]);
  for (int size : ThemeIconSizes) {
    const QString folder = root + QString("%1x%1/apps").arg(size);
    QImage image(size, size, QImage::Format_ARGB32);
    if (!QDir().mkpath(folder) || !DrawPicture(IDI_MAIN, size, reinterpret_cast<uint32_t*>(image.bits())) ||
        !image.save(folder + "/" + name + ".png", "PNG"))
      return 1;
  }
  const QString folder = root + "scalable/apps";
  QFile svg(folder + "/" + name + ".svg");
  const std::string text = PictureSvg(IDI_MAIN);
  if (!QDir().mkpath(folder) || !svg.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
  return svg.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size()) ? 0 : 1;
}
