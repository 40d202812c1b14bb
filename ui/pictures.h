// The program's pictures (its icon and the About box's), kept as shapes on a square of 32 units,
// so that every size and the scalable file are drawn from the one description.
#pragma once
#include <cstdint>
#include <string>

// The side of the square the shapes are laid out on, in units.
constexpr int PictureUnits = 32;
// The sizes in pixels the desktop's icon theme is given the program's icon at, besides the scalable file.
constexpr int ThemeIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// Draws the picture of an icon id at size x size pixels, 0xAARRGGBB row by row; 0 for an unknown id or size.
int DrawPicture(int id, int size, uint32_t* pixels);
// The picture of an icon id as an SVG document; empty for an unknown id.
std::string PictureSvg(int id);
