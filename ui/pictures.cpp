// The pictures: shapes drawn by coverage, or written out as SVG elements.
#include "ui/pictures.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "ui/resources.h"

namespace {

// What a shape is.
enum class ShapeKind { Box, Ellipse, Stroke };

// One shape, in units of the picture's square; later shapes cover earlier ones.
struct Shape {
  ShapeKind kind;  // what is drawn
  double x0, y0;  // Box: top left corner; Ellipse: centre; Stroke: start
  double x1, y1;  // Box: bottom right corner; Ellipse: the two radii; Stroke: end
  double size;  // Box: corner radius; Ellipse: turn, radians clockwise; Stroke: width, with round ends
  uint32_t colour;  // 0xAARRGGBB
};

// A picture: its icon id and its shapes, bottom first.
struct Picture {
  int id;  // the icon resource drawn from it
  const Shape* shapes;  // the shapes
  int count;  // how many
};

// The palette shared by the pictures, so that they read as one set.
constexpr uint32_t Night = 0xFF1D3557, Ink = 0xFF0B1A2E, Paper = 0xFFF1FAEE, Amber = 0xFFF4A261, Feather = 0xFFE9ECEF,
                   Shaft = 0xFFADB5BD, Steel = 0xFF457B9D;

constexpr Shape Tile = {ShapeKind::Box, 1, 1, 31, 31, 4, Night};

// The program's icon: a note on a stave, with a quill across it. The stave's lines lie on whole units, sharp at 32 pixels.
constexpr Shape Quill[] = {
    Tile,
    {ShapeKind::Box, 4, 9, 28, 10, 0, Paper},
    {ShapeKind::Box, 4, 12, 28, 13, 0, Paper},
    {ShapeKind::Box, 4, 15, 28, 16, 0, Paper},
    {ShapeKind::Box, 4, 18, 28, 19, 0, Paper},
    {ShapeKind::Box, 4, 21, 28, 22, 0, Paper},
    {ShapeKind::Ellipse, 11, 20.5, 3.4, 2.4, -0.4, Amber},
    {ShapeKind::Box, 13.3, 7.5, 14.7, 20.5, 0, Amber},
    {ShapeKind::Stroke, 14, 8.2, 18.5, 11.6, 2, Amber},
    {ShapeKind::Ellipse, 23.4, 11.3, 3.3, 10, 0.41, Feather},
    {ShapeKind::Stroke, 27.6, 1.8, 17.4, 25.2, 0.9, Shaft},
    {ShapeKind::Stroke, 17.4, 25, 16.2, 28.6, 1.3, Steel},
};

// The About box's second picture: an octave of keys, one of them lit in the note's colour.
constexpr double KeyStep = 22.0 / 7;
constexpr Shape Keys[] = {
    Tile,
    {ShapeKind::Box, 4, 7, 28, 25, 1, Ink},
    {ShapeKind::Box, 5 + 0 * KeyStep + 0.2, 8, 5 + 1 * KeyStep - 0.2, 24, 0.6, Paper},
    {ShapeKind::Box, 5 + 1 * KeyStep + 0.2, 8, 5 + 2 * KeyStep - 0.2, 24, 0.6, Paper},
    {ShapeKind::Box, 5 + 2 * KeyStep + 0.2, 8, 5 + 3 * KeyStep - 0.2, 24, 0.6, Amber},
    {ShapeKind::Box, 5 + 3 * KeyStep + 0.2, 8, 5 + 4 * KeyStep - 0.2, 24, 0.6, Paper},
    {ShapeKind::Box, 5 + 4 * KeyStep + 0.2, 8, 5 + 5 * KeyStep - 0.2, 24, 0.6, Paper},
    {ShapeKind::Box, 5 + 5 * KeyStep + 0.2, 8, 5 + 6 * KeyStep - 0.2, 24, 0.6, Paper},
    {ShapeKind::Box, 5 + 6 * KeyStep + 0.2, 8, 5 + 7 * KeyStep - 0.2, 24, 0.6, Paper},
    {ShapeKind::Box, 5 + 1 * KeyStep - 1, 8, 5 + 1 * KeyStep + 1, 17, 0.4, Ink},
    {ShapeKind::Box, 5 + 2 * KeyStep - 1, 8, 5 + 2 * KeyStep + 1, 17, 0.4, Ink},
    {ShapeKind::Box, 5 + 4 * KeyStep - 1, 8, 5 + 4 * KeyStep + 1, 17, 0.4, Ink},
    {ShapeKind::Box, 5 + 5 * KeyStep - 1, 8, 5 + 5 * KeyStep + 1, 17, 0.4, Ink},
    {ShapeKind::Box, 5 + 6 * KeyStep - 1, 8, 5 + 6 * KeyStep + 1, 17, 0.4, Ink},
};

// The About box's first picture is the program's icon, as the window shows it.
constexpr Picture Pictures[] = {
    {IDI_MAIN, Quill, static_cast<int>(sizeof Quill / sizeof Quill[0])},
    {IDI_ABOUT_LEFT, Quill, static_cast<int>(sizeof Quill / sizeof Quill[0])},
    {IDI_ABOUT_RIGHT, Keys, static_cast<int>(sizeof Keys / sizeof Keys[0])},
};

// The largest picture drawn, in pixels a side.
constexpr int LargestSize = 1024;
// Samples a side within each pixel: enough for edges without visible steps.
constexpr int Samples = 5;

const Picture* FindPicture(int id) {
  for (const Picture& p : Pictures)
    if (p.id == id) return &p;
  return nullptr;
}

// A shape as one picture size draws it: its turn's cosine and sine, and the pixels it can touch.
struct Placed {
  const Shape* shape;  // the shape
  double cosTurn, sinTurn;  // Ellipse: of its turn, worked out once rather than at every sample
  int left, top, right, bottom;  // the columns and rows it can touch, inclusive
};

// The box of units a shape lies within.
void BoundsOf(const Shape& s, double* left, double* top, double* right, double* bottom) {
  switch (s.kind) {
    case ShapeKind::Box:
      *left = s.x0, *top = s.y0, *right = s.x1, *bottom = s.y1;
      return;
    case ShapeKind::Ellipse: {
      // The half extents of the turned ellipse, from its radii along the two axes.
      const double c = std::cos(s.size), n = std::sin(s.size);
      const double w = std::sqrt(s.x1 * s.x1 * c * c + s.y1 * s.y1 * n * n), h = std::sqrt(s.x1 * s.x1 * n * n + s.y1 * s.y1 * c * c);
      *left = s.x0 - w, *top = s.y0 - h, *right = s.x0 + w, *bottom = s.y0 + h;
      return;
    }
    case ShapeKind::Stroke:
      *left = std::fmin(s.x0, s.x1) - s.size / 2, *top = std::fmin(s.y0, s.y1) - s.size / 2;
      *right = std::fmax(s.x0, s.x1) + s.size / 2, *bottom = std::fmax(s.y0, s.y1) + s.size / 2;
      return;
  }
}

// A shape placed on a picture of size pixels, each unit pixels wide; a pixel more on every side,
// so that no rounding of the samples' places can reach past the pixels drawn.
Placed Place(const Shape& s, int size, double unit) {
  double left = 0, top = 0, right = 0, bottom = 0;
  BoundsOf(s, &left, &top, &right, &bottom);
  auto pixel = [size](double at) { return static_cast<int>(std::fmin(size, std::fmax(-1.0, std::floor(at)))); };
  return {&s, std::cos(s.size), std::sin(s.size), pixel(left / unit) - 1, pixel(top / unit) - 1, pixel(right / unit) + 1,
          pixel(bottom / unit) + 1};
}

bool Inside(const Placed& p, double x, double y) {
  const Shape& s = *p.shape;
  switch (s.kind) {
    case ShapeKind::Box: {
      if (x < s.x0 || x > s.x1 || y < s.y0 || y > s.y1) return false;
      const double dx = std::fmax(0.0, std::fmax(s.x0 + s.size - x, x - (s.x1 - s.size)));
      const double dy = std::fmax(0.0, std::fmax(s.y0 + s.size - y, y - (s.y1 - s.size)));
      return dx * dx + dy * dy <= s.size * s.size;
    }
    case ShapeKind::Ellipse: {
      const double dx = x - s.x0, dy = y - s.y0;
      const double u = dx * p.cosTurn + dy * p.sinTurn, v = -dx * p.sinTurn + dy * p.cosTurn;
      return u * u / (s.x1 * s.x1) + v * v / (s.y1 * s.y1) <= 1.0;
    }
    case ShapeKind::Stroke: {
      const double vx = s.x1 - s.x0, vy = s.y1 - s.y0;
      const double t = std::fmax(0.0, std::fmin(1.0, ((x - s.x0) * vx + (y - s.y0) * vy) / (vx * vx + vy * vy)));
      const double ex = x - (s.x0 + t * vx), ey = y - (s.y0 + t * vy);
      return ex * ex + ey * ey <= s.size * s.size / 4;
    }
  }
  return false;
}

double Channel(uint32_t colour, int shift) { return ((colour >> shift) & 0xFF) / 255.0; }

uint32_t Byte(double value, int shift) { return static_cast<uint32_t>(std::lround(std::fmin(1.0, std::fmax(0.0, value)) * 255)) << shift; }

// A number as SVG writes it: short, with no more digits than the shapes were given with.
std::string Number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%g", std::fabs(value) < 1e-9 ? 0.0 : value);
  return text;
}

// name="value" for an attribute.
std::string Attribute(const char* name, const std::string& value) { return std::string(" ") + name + "=\"" + value + "\""; }

}  // namespace

int DrawPicture(int id, int size, uint32_t* pixels) {
  const Picture* picture = FindPicture(id);
  if (picture == nullptr || size < 1 || size > LargestSize) return 0;
  const double unit = static_cast<double>(PictureUnits) / size;
  std::vector<Placed> placed;
  for (int i = 0; i < picture->count; ++i) placed.push_back(Place(picture->shapes[i], size, unit));
  for (int py = 0; py < size; ++py)
    for (int px = 0; px < size; ++px) {
      // Premultiplied, so that each shape lies over what is below it by its coverage of the pixel.
      double r = 0, g = 0, b = 0, a = 0;
      for (int i = 0; i < picture->count; ++i) {
        const Placed& p = placed[i];
        // A shape that covers none of the pixel leaves it exactly as it was.
        if (px < p.left || px > p.right || py < p.top || py > p.bottom) continue;
        const Shape& s = *p.shape;
        int hits = 0;
        for (int sy = 0; sy < Samples; ++sy)
          for (int sx = 0; sx < Samples; ++sx)
            if (Inside(p, (px + (sx + 0.5) / Samples) * unit, (py + (sy + 0.5) / Samples) * unit)) ++hits;
        const double cover = Channel(s.colour, 24) * hits / (Samples * Samples);
        r = Channel(s.colour, 16) * cover + r * (1 - cover);
        g = Channel(s.colour, 8) * cover + g * (1 - cover);
        b = Channel(s.colour, 0) * cover + b * (1 - cover);
        a = cover + a * (1 - cover);
      }
      pixels[py * size + px] = a > 0 ? Byte(a, 24) | Byte(r / a, 16) | Byte(g / a, 8) | Byte(b / a, 0) : 0;
    }
  return 1;
}

std::string PictureSvg(int id) {
  const Picture* picture = FindPicture(id);
  if (picture == nullptr) return {};
  const std::string side = Number(PictureUnits);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"" + Attribute("width", side) + Attribute("height", side) +
                    Attribute("viewBox", "0 0 " + side + " " + side) + ">\n";
  for (int i = 0; i < picture->count; ++i) {
    const Shape& s = picture->shapes[i];
    char colour[8];
    snprintf(colour, sizeof colour, "#%06X", static_cast<unsigned>(s.colour & 0xFFFFFF));
    switch (s.kind) {
      case ShapeKind::Box:
        svg += "  <rect" + Attribute("x", Number(s.x0)) + Attribute("y", Number(s.y0)) + Attribute("width", Number(s.x1 - s.x0)) +
               Attribute("height", Number(s.y1 - s.y0)) + Attribute("rx", Number(s.size)) + Attribute("fill", colour);
        break;
      case ShapeKind::Ellipse:
        svg += "  <ellipse" + Attribute("cx", Number(s.x0)) + Attribute("cy", Number(s.y0)) + Attribute("rx", Number(s.x1)) +
               Attribute("ry", Number(s.y1)) +
               Attribute("transform", "rotate(" + Number(s.size * 180 / M_PI) + " " + Number(s.x0) + " " + Number(s.y0) + ")") +
               Attribute("fill", colour);
        break;
      case ShapeKind::Stroke:
        svg += "  <line" + Attribute("x1", Number(s.x0)) + Attribute("y1", Number(s.y0)) + Attribute("x2", Number(s.x1)) +
               Attribute("y2", Number(s.y1)) + Attribute("stroke", colour) + Attribute("stroke-width", Number(s.size)) +
               Attribute("stroke-linecap", "round");
        break;
    }
    if (Channel(s.colour, 24) < 1) svg += Attribute("opacity", Number(Channel(s.colour, 24)));
    svg += "/>\n";
  }
  return svg + "</svg>\n";
}
