// The standard VGA's 80x25 text screen as a picture: the cells of its text
// buffer drawn with the project's font in the VGA BIOS's colours, and a
// comparison of a picture a front-end showed against those cells.
#pragma once

#include "dm/ui/vgafont.h"

#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace test_support {

// A picture as 0xRRGGBB pixels.
struct picture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

// The sixteen text colours as the VGA BIOS loads them into the DAC.
constexpr uint32_t text_colours[16] = {
    0x000000, 0x0000a8, 0x00a800, 0x00a8a8, 0xa80000, 0xa800a8, 0xa85400, 0xa8a8a8,
    0x545454, 0x5454fc, 0x54fc54, 0x54fcfc, 0xfc5454, 0xfc54fc, 0xfcfc54, 0xfcfcfc,
};

// The 80x25 screen of 9x16 cells drawn from the text buffer with the
// project's font; the ninth column is background (no line-drawing
// characters are on the BIOS's screen).
inline picture render(const std::vector<uint16_t> &cells)
{
    picture p;
    p.w = 720;
    p.h = 400;
    p.px.resize(size_t(p.w) * p.h);
    for (int cell = 0; cell < 2000; ++cell) {
        int ch = cells[size_t(cell)] & 0xff, attr = cells[size_t(cell)] >> 8;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 9; ++x) {
                bool set = x < 8 && (vgafont16[ch * 16 + y] & (0x80 >> x));
                p.px[size_t((cell / 80) * 16 + y) * p.w + (cell % 80) * 9 + x] =
                    text_colours[set ? attr & 15 : (attr >> 4) & 7];
            }
    }
    return p;
}

inline bool close_colours(uint32_t a, uint32_t b, int tolerance)
{
    for (int s = 0; s < 24; s += 8)
        if (abs(int((a >> s) & 0xff) - int((b >> s) & 0xff)) > tolerance)
            return false;
    return true;
}

// The first row that begins with `text`; -1 when none does.
inline int find_row(const std::vector<uint16_t> &cells, const std::string &text)
{
    for (int row = 0; cells.size() == 2000 && row < 25; ++row) {
        size_t col = 0;
        while (col < text.size() && (cells[size_t(row) * 80 + col] & 0xff) == uint8_t(text[col]))
            ++col;
        if (col == text.size())
            return row;
    }
    return -1;
}

// The 9x16 cells of the shot against the text buffer. The VGA BIOS loads a
// font of its own, which draws a few characters (V, v, 0, T, w, M, m) other
// than the project's font does; so a cell matches when each of its pixels
// has its attribute's foreground or background colour and the foreground
// forms the project's glyph, or, for at most eight characters, one other
// glyph. Every cell holding a character must show it alike, so a cell drawn
// in the wrong place, colour or state breaks that. Returns what did not
// match.
inline std::string compare_cells(const picture &shot, const std::vector<uint16_t> &cells,
                          int cursor_cell)
{
    std::string faults;
    std::map<int, std::vector<bool>> glyphs;  // as the first cell drew each
    std::set<int> other_glyphs;
    for (int cell = 0; cell < 2000; ++cell) {
        if (cell == cursor_cell)
            continue;
        int ch = cells[size_t(cell)] & 0xff, attr = cells[size_t(cell)] >> 8;
        uint32_t fg = text_colours[attr & 15], bg = text_colours[(attr >> 4) & 7];
        std::vector<bool> seen, want;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 9; ++x) {
                uint32_t got = shot.at((cell % 80) * 9 + x, (cell / 80) * 16 + y);
                if (!close_colours(got, fg, 4) && !close_colours(got, bg, 4))
                    return "cell " + std::to_string(cell) + " has a colour of neither kind";
                seen.push_back(fg != bg && close_colours(got, fg, 4));
                want.push_back(fg != bg && x < 8 && (vgafont16[ch * 16 + y] & (0x80 >> x)));
            }
        auto [it, added] = glyphs.emplace(ch, seen);
        if (!added && it->second != seen)
            faults += "cell " + std::to_string(cell) + " draws '" + char(ch) + "' unlike others\n";
        if (seen != want)
            other_glyphs.insert(ch);
    }
    if (other_glyphs.size() > 8)
        faults += std::to_string(other_glyphs.size()) + " characters unlike the font\n";
    return faults;
}

}  // namespace test_support
