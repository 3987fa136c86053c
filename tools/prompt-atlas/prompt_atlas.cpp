// Draws the prompt atlas the program links in: a 512 x 300 RGBA image of 72 x 72 pad
// control pictures in four bands of six (rows 0, 76, 152, 228; columns 0 .. 380 step 76)
// and the three key-cap frame pieces at the right of the lowest band. Shapes are
// anti-aliased by distance; letters come from a bold face through FreeType.
//
//   prompt_atlas FONT.ttf OUT.cpp OUT.png
//
// OUT.cpp defines vd_prompt_atlas (rows from the top); OUT.png shows the same pixels.
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 512, kHeight = 300, kCell = 72, kPitch = 76;

struct Rgb {
  uint8_t r, g, b;
};

std::vector<uint8_t> g_pixels(size_t(kWidth) * kHeight * 4, 0);

// Blends colour c at coverage a (0..1) over the pixel, premultiplication-free "over".
void blend(int x, int y, Rgb c, float a) {
  if (x < 0 || y < 0 || x >= kWidth || y >= kHeight || a <= 0.0f) return;
  a = std::min(a, 1.0f);
  uint8_t* p = &g_pixels[(size_t(y) * kWidth + x) * 4];
  const float da = p[3] / 255.0f, out = a + da * (1.0f - a);
  auto mix = [&](uint8_t dst, uint8_t src) {
    return uint8_t(std::lround((src * a + dst * da * (1.0f - a)) / (out > 0 ? out : 1.0f)));
  };
  p[0] = mix(p[0], c.r);
  p[1] = mix(p[1], c.g);
  p[2] = mix(p[2], c.b);
  p[3] = uint8_t(std::lround(out * 255.0f));
}

// Fills the shape whose signed distance (negative inside) is d over the box [x0,x1)x[y0,y1).
void fill(int x0, int y0, int x1, int y1, Rgb c, const std::function<float(float, float)>& d) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) blend(x, y, c, std::clamp(0.5f - d(x + 0.5f, y + 0.5f), 0.0f, 1.0f));
}

float disc_distance(float x, float y, float cx, float cy, float r) { return std::hypot(x - cx, y - cy) - r; }

// Rounded rectangle centred at (cx, cy) with half sizes hw, hh and corner radius r.
float rounded_distance(float x, float y, float cx, float cy, float hw, float hh, float r) {
  const float qx = std::fabs(x - cx) - hw + r, qy = std::fabs(y - cy) - hh + r;
  return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - r;
}

// Triangle pointing in direction (dx, dy) from centre (cx, cy), of size s.
float arrow_distance(float x, float y, float cx, float cy, float dx, float dy, float s) {
  // Local frame: u along the arrow, v across it.
  const float u = (x - cx) * dx + (y - cy) * dy, v = -(x - cx) * dy + (y - cy) * dx;
  // Edges: the base at u = -s/2, and two sides through the tip (s, 0) and (-s/2, +-s).
  const float base = -s * 0.5f - u;
  const float nx = 2.0f / std::sqrt(5.0f), ny = 1.0f / std::sqrt(5.0f);  // normal of the sides
  const float side1 = (u - s) * ny + v * nx, side2 = (u - s) * ny - v * nx;
  return std::max({base, side1, side2});
}

FT_Library g_ft = nullptr;
FT_Face g_face = nullptr;

// Letters text centred at (cx, cy) at pixel size px in colour c.
void letter(const char* text, float cx, float cy, int px, Rgb c) {
  FT_Set_Pixel_Sizes(g_face, 0, px);
  int width = 0;
  for (const char* t = text; *t; ++t) {
    if (FT_Load_Char(g_face, uint8_t(*t), FT_LOAD_DEFAULT) == 0) width += int(g_face->glyph->advance.x >> 6);
  }
  const int ascent = int(g_face->size->metrics.ascender >> 6), descent = int(g_face->size->metrics.descender >> 6);
  // Centre on the capital height (about 0.73 of the ascent for this kind of face).
  const int cap = FT_Load_Char(g_face, 'H', FT_LOAD_DEFAULT) == 0 ? int(g_face->glyph->metrics.height >> 6)
                                                                   : (ascent + descent) / 2;
  int pen = int(std::lround(cx - width / 2.0f));
  const int baseline = int(std::lround(cy + cap / 2.0f));
  for (const char* t = text; *t; ++t) {
    if (FT_Load_Char(g_face, uint8_t(*t), FT_LOAD_RENDER) != 0) continue;
    const FT_Bitmap& b = g_face->glyph->bitmap;
    for (unsigned row = 0; row < b.rows; ++row)
      for (unsigned col = 0; col < b.width; ++col)
        blend(pen + g_face->glyph->bitmap_left + int(col), baseline - g_face->glyph->bitmap_top + int(row), c,
              b.buffer[row * b.pitch + col] / 255.0f);
    pen += int(g_face->glyph->advance.x >> 6);
  }
}

constexpr Rgb kOutline{0x1A, 0x1C, 0x22}, kWhite{0xFF, 0xFF, 0xFF}, kLight{0xE8, 0xEA, 0xEE},
    kGrey{0x5A, 0x5E, 0x68}, kDark{0x30, 0x33, 0x3A};

// The cell at band b, column k: its top-left pixel.
void cell_origin(int code, int* ox, int* oy) {
  const int index = code - 128;
  int band, column;
  if (index < 6) band = 0, column = index;
  else if (index < 12) band = 1, column = index - 6;
  else band = index < 19 ? 2 : 3, column = index < 19 ? index - 13 : index - 19;
  *ox = column * kPitch;
  *oy = band * kPitch;
}

// A face button: a coloured disc with a dark rim and a light letter.
void face_button(int code, Rgb colour, const char* name) {
  int ox, oy;
  cell_origin(code, &ox, &oy);
  const float cx = ox + 36.0f, cy = oy + 36.0f;
  fill(ox, oy, ox + kCell, oy + kCell, kOutline, [&](float x, float y) { return disc_distance(x, y, cx, cy, 34.0f); });
  fill(ox, oy, ox + kCell, oy + kCell, colour, [&](float x, float y) { return disc_distance(x, y, cx, cy, 30.0f); });
  letter(name, cx, cy, 40, kWhite);
}

// A shoulder plate (wide, rounded) or a trigger plate (tall, rounded top) with its name.
void plate(int code, bool trigger, const char* name) {
  int ox, oy;
  cell_origin(code, &ox, &oy);
  const float cx = ox + 36.0f, cy = oy + 36.0f;
  const float hw = trigger ? 26.0f : 34.0f, hh = trigger ? 34.0f : 22.0f, r = trigger ? 18.0f : 12.0f;
  fill(ox, oy, ox + kCell, oy + kCell, kOutline, [&](float x, float y) { return rounded_distance(x, y, cx, cy, hw, hh, r); });
  fill(ox, oy, ox + kCell, oy + kCell, kDark,
       [&](float x, float y) { return rounded_distance(x, y, cx, cy, hw - 4, hh - 4, r - 3); });
  letter(name, cx, cy, trigger ? 26 : 28, kLight);
}

// A round button of the pad's middle or a stick click.
void small_button(int code, const char* name) {
  int ox, oy;
  cell_origin(code, &ox, &oy);
  const float cx = ox + 36.0f, cy = oy + 36.0f;
  fill(ox, oy, ox + kCell, oy + kCell, kOutline, [&](float x, float y) { return disc_distance(x, y, cx, cy, 34.0f); });
  fill(ox, oy, ox + kCell, oy + kCell, kGrey, [&](float x, float y) { return disc_distance(x, y, cx, cy, 30.0f); });
  fill(ox, oy, ox + kCell, oy + kCell, kDark, [&](float x, float y) { return disc_distance(x, y, cx, cy, 24.0f); });
  letter(name, cx, cy, name[1] ? 22 : 30, kLight);
}

// A direction: the pad's cross (a plus with one arm lit) or a stick (a disc with an arrow).
void direction(int code, bool stick, float dx, float dy, const char* stick_name) {
  int ox, oy;
  cell_origin(code, &ox, &oy);
  const float cx = ox + 36.0f, cy = oy + 36.0f;
  if (!stick) {
    auto plus = [&](float x, float y, float grow) {
      return std::min(rounded_distance(x, y, cx, cy, 12 + grow, 34 + grow - 2, 5),
                      rounded_distance(x, y, cx, cy, 34 + grow - 2, 12 + grow, 5));
    };
    fill(ox, oy, ox + kCell, oy + kCell, kOutline, [&](float x, float y) { return plus(x, y, 2); });
    fill(ox, oy, ox + kCell, oy + kCell, kGrey, [&](float x, float y) { return plus(x, y, -2); });
    fill(ox, oy, ox + kCell, oy + kCell, kWhite, [&](float x, float y) {
      return arrow_distance(x, y, cx + dx * 19, cy + dy * 19, dx, dy, 9.0f);
    });
    return;
  }
  fill(ox, oy, ox + kCell, oy + kCell, kOutline, [&](float x, float y) { return disc_distance(x, y, cx, cy, 34.0f); });
  fill(ox, oy, ox + kCell, oy + kCell, kGrey, [&](float x, float y) { return disc_distance(x, y, cx, cy, 30.0f); });
  fill(ox, oy, ox + kCell, oy + kCell, kDark, [&](float x, float y) { return disc_distance(x, y, cx, cy, 15.0f); });
  letter(stick_name, cx, cy, 18, kLight);
  fill(ox, oy, ox + kCell, oy + kCell, kWhite, [&](float x, float y) {
    return arrow_distance(x, y, cx + dx * 22, cy + dy * 22, dx, dy, 6.0f);
  });
}

// The key cap's frame pieces: a light key face with a dark rim, cut into a left end
// (columns 456..472), a middle that stretches (476..480) and a right end (484..500).
void keycap_frame() {
  const int top = 3 * kPitch, rows = kCell;
  const float cy = top + rows / 2.0f, hh = 31.0f;
  struct Piece {
    int x0, x1;
    float cx;  // the outer edge of the end lies 14 pixels beyond this, at 456.5 and 499.5
  };
  const Piece pieces[3] = {{456, 472, 470.5f}, {476, 480, 0.0f}, {484, 500, 485.5f}};
  for (int i = 0; i < 3; ++i) {
    const Piece& p = pieces[i];
    auto shape = [&](float x, float y, float inset) {
      if (i == 1) return std::fabs(y - cy) - (hh - inset);  // a straight band
      // A rounded end: a long rounded rectangle whose far side lies beyond the piece.
      const float cx = i == 0 ? p.cx + 40.0f : p.cx - 40.0f;
      return rounded_distance(x, y, cx, cy, 54.0f - inset, hh - inset, 14.0f - inset * 0.5f);
    };
    fill(p.x0, top, p.x1, top + rows, kOutline, [&](float x, float y) { return shape(x, y, 0); });
    fill(p.x0, top, p.x1, top + rows, kLight, [&](float x, float y) { return shape(x, y, 4); });
  }
}

void draw_atlas() {
  face_button(128, Rgb{0x3C, 0xA8, 0x46}, "A");
  face_button(129, Rgb{0xD0, 0x3A, 0x32}, "B");
  face_button(130, Rgb{0x2E, 0x6C, 0xD0}, "X");
  face_button(131, Rgb{0xE0, 0xA8, 0x20}, "Y");
  plate(132, false, "LB");
  plate(133, false, "RB");
  plate(134, true, "LT");
  plate(135, true, "RT");
  small_button(136, "ST");  // start
  small_button(137, "BK");  // back
  small_button(138, "L");   // left stick click
  small_button(139, "R");   // right stick click
  // Right, left, down, up for the cross (141..144), the left stick (145..148) and the
  // right stick (149..152).
  const float dirs[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  for (int k = 0; k < 4; ++k) {
    direction(141 + k, false, dirs[k][0], dirs[k][1], "");
    direction(145 + k, true, dirs[k][0], dirs[k][1], "L");
    direction(149 + k, true, dirs[k][0], dirs[k][1], "R");
  }
  keycap_frame();
}

bool write_source(const char* path) {
  FILE* f = fopen(path, "w");
  if (!f) return false;
  fprintf(f, "// Generated by tools/prompt-atlas: the prompt atlas, RGBA8, rows from the top.\n");
  fprintf(f, "#include \"gpu/prompt_services.h\"\n\nconst uint8_t vd_prompt_atlas[kPromptAtlasBytes] = {\n");
  for (size_t i = 0; i < g_pixels.size(); ++i) fprintf(f, "%u,%s", g_pixels[i], (i % 32) == 31 ? "\n" : "");
  fprintf(f, "};\n");
  return fclose(f) == 0;
}

bool write_png(const char* path) {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(g_pixels.data(), kWidth, kHeight, 32, kWidth * 4,
                                                      SDL_PIXELFORMAT_RGBA32);
  if (!s) return false;
  const bool ok = IMG_SavePNG(s, path) == 0;
  SDL_FreeSurface(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s FONT.ttf OUT.cpp OUT.png\n", argv[0]);
    return 2;
  }
  if (FT_Init_FreeType(&g_ft) != 0 || FT_New_Face(g_ft, argv[1], 0, &g_face) != 0) {
    fprintf(stderr, "prompt-atlas: cannot open the face %s\n", argv[1]);
    return 1;
  }
  draw_atlas();
  if (!write_source(argv[2])) {
    fprintf(stderr, "prompt-atlas: cannot write %s\n", argv[2]);
    return 1;
  }
  if (!write_png(argv[3])) {
    fprintf(stderr, "prompt-atlas: cannot write %s: %s\n", argv[3], SDL_GetError());
    return 1;
  }
  FT_Done_Face(g_face);
  FT_Done_FreeType(g_ft);
  return 0;
}
