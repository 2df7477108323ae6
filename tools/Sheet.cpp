/*
 * Builds one picture that shows a set of tiles three to a row, each under a strip holding its
 * label. The sheet is first filled with a dark opaque background, then each label is drawn as
 * small filled squares looked up in a built-in bitmap font, and each tile is blended over the
 * background below it. The fill has to come first, because it overwrites pixels while the tile
 * blend reads what is already there.
 */
#include "tools/Tool.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace brenit::render {

namespace {

// A 5x7 capital font, so labels need no font files. Each glyph is seven rows
// of five columns, '#' lit.
const std::map<char, const char*>& font() {
    // Built once, on the first call, and shared by later calls. Characters are stored row after
    // row, so the pixel in row 2, column 3 is at index 2 * 5 + 3 = 13.
    static const std::map<char, const char*> glyphs = {
        {'A', " ### #   ##   #######   ##   ##   #"}, {'B', "#### #   ##   ##### #   ##   ##### "},
        {'C', " ### #   ##    #    #    #   # ### "}, {'D', "#### #   ##   ##   ##   ##   ##### "},
        {'E', "######    #    #### #    #    #####"}, {'F', "######    #    #### #    #    #    "},
        {'G', " ### #   ##    # ####   ##   # ####"}, {'H', "#   ##   ##   #######   ##   ##   #"},
        {'I', " ###   #    #    #    #    #   ### "}, {'J', "  ###    #    #    #    ##   # ### "},
        {'K', "#   ##  # # #  ##   # #  #  # #   #"}, {'L', "#    #    #    #    #    #    #####"},
        {'M', "#   ### ### # ##   ##   ##   ##   #"}, {'N', "#   ###  ## # ##  ###   ##   ##   #"},
        {'O', " ### #   ##   ##   ##   ##   # ### "}, {'P', "#### #   ##   ##### #    #    #    "},
        {'Q', " ### #   ##   ##   ## # ##  #  ## #"}, {'R', "#### #   ##   ##### # #  #  # #   #"},
        {'S', " #####    #     ###     #    ##### "}, {'T', "#####  #    #    #    #    #    #  "},
        {'U', "#   ##   ##   ##   ##   ##   # ### "}, {'V', "#   ##   ##   ##   ##   # # #   #  "},
        {'W', "#   ##   ##   ##   ## # ### ###   #"}, {'X', "#   ##   # # #   #   # # #   ##   #"},
        {'Y', "#   ##   # # #   #    #    #    #  "}, {'Z', "#####    #   #   #   #   #    #####"},
        {'0', " ### #   ##  ### # ###  ##   # ### "}, {'1', "  #   ##    #    #    #    #   ### "},
        {'2', " ### #   #    #   #   #   #   #####"}, {'3', "#####   #   #     #     ##   # ### "},
        {'4', "   #   ##  # # #  ######   #    #  "}, {'5', "######    ####     #    ##   # ### "},
        {'6', "  ##  #   #    #### #   ##   # ### "}, {'7', "#####    #   #   #   #    #    #   "},
        {'8', " ### #   ##   # ### #   ##   # ### "}, {'9', " ### #   ##   # ####    #   #  ##  "},
        {'/', "    #    #   #   #   #   #    #    "}, {'-', "                ###                "},
        {'.', "                           ##   ## "}, {'&', " ##  #  # # #   #   # # ##  #  ## #"},
    };
    return glyphs;
}

constexpr int glyphW = 5, glyphH = 7;

// Clips the rectangle to the picture, so callers may pass positions partly or wholly outside it.
// Pixels are replaced, not blended, and become opaque.
void fillRect(Picture& p, int x0, int y0, int w, int h, float value) {
    for (int y = std::max(0, y0); y < std::min(p.height(), y0 + h); ++y)
        for (int x = std::max(0, x0); x < std::min(p.width(), x0 + w); ++x) {
            float* d = p.at(x, y);
            d[0] = d[1] = d[2] = value;
            d[3] = 1.0f;
        }
}

void drawText(Picture& p, int x, int y, int scale, const std::string& text) {
    for (char ch : text) {
        // Lower case finds the capital glyphs. The cast matters because toupper is undefined for
        // negative char values other than EOF.
        const auto glyph = font().find(char(std::toupper(static_cast<unsigned char>(ch))));
        if (glyph != font().end()) {
            const std::string rows = glyph->second;
            for (int gy = 0; gy < glyphH; ++gy)
                for (int gx = 0; gx < glyphW; ++gx) {
                    const std::size_t i = std::size_t(gy * glyphW + gx);
                    if (i < rows.size() && rows[i] == '#')
                        fillRect(p, x + gx * scale, y + gy * scale, scale, scale, 1.0f);
                }
        }
        // Advances even when no glyph was found, so a space or unknown character leaves a blank
        // cell.
        x += (glyphW + 1) * scale;
    }
}

} // namespace

Picture contactSheet(const std::vector<Picture>& tiles, const std::vector<std::string>& labels) {
    // Rounds up, so 4 tiles give (4 + 2) / 3 = 2 rows.
    const int columns = 3, rows = int(tiles.size() + columns - 1) / columns;
    // The first tile sets the cell size, so the list must not be empty and no tile may be smaller
    // than the first.
    const int w = tiles.front().width(), h = tiles.front().height();
    // Text grows with the tiles: a height of 480 gives scale 3, gap 8 and a strip of 21 + 16 = 37
    // pixels.
    const int scale = std::max(1, h / 160), gap = 2 * scale + 2;
    const int strip = glyphH * scale + 2 * gap;
    Picture sheet = blankPicture(columns * w + (columns + 1) * gap, rows * (h + strip) + gap);
    sheet.fileChannels = 3;
    fillRect(sheet, 0, 0, sheet.width(), sheet.height(), 0.02f);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const int left = gap + int(i % columns) * (w + gap), top = int(i / columns) * (h + strip);
        drawText(sheet, left, top + gap, scale, i < labels.size() ? labels[i] : "");
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float* s = tiles[i].at(x, y);
                float* d = sheet.at(left + x, top + strip + y);
                // Colour is added unscaled, so tiles must hold premultiplied alpha. Sheet alpha
                // stays 1 from the fill.
                for (int c = 0; c < 3; ++c) d[c] = s[c] + d[c] * (1.0f - s[3]); // over the background
            }
    }
    return sheet;
}

} // namespace brenit::render
