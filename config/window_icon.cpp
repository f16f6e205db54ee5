/*
 * Draws the window icon once from signed distances: a disc, a closed crown outline and a
 * rectangular bar. Each distance becomes per-pixel coverage, and the pixel is blended from blue
 * toward white. window_icon_rgba caches the result in a static array and hands out views of it.
 */
#include "config/window_icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace launcher::config {

namespace {

constexpr int N = WINDOW_ICON_SIZE;

struct Point {
    double x, y;
};

// Clamps the projection of p onto ab to the segment, so a point beyond an end measures its
// distance to that end point.
double distance_to_segment(Point p, Point a, Point b) {
    double dx = b.x - a.x, dy = b.y - a.y;
    double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
    return std::sqrt(ex * ex + ey * ey);
}

// Coverage of a pixel by a shape whose edge is at signed distance d (negative inside).
double coverage(double d) { return d <= -0.5 ? 1.0 : (d >= 0.5 ? 0.0 : 0.5 - d); }

std::array<unsigned char, N * N * 4> render() {
    std::array<unsigned char, N * N * 4> pixels{};
    const Point crown[] = {{72, 164}, {62, 86}, {100, 122}, {128, 70}, {156, 122}, {194, 86}, {184, 164}};
    const double stroke = 5.0;  // half the crown outline's width
    for (int y = 0; y < N; ++y) {
        for (int x = 0; x < N; ++x) {
            Point p{x + 0.5, y + 0.5};
            // Signed distance to the edge of the disc, radius 120 about the centre; a pixel at
            // radius 119.8 gives coverage 0.7.
            double disc = coverage(std::hypot(p.x - 128, p.y - 128) - 120);
            double outline = 1e9;
            for (std::size_t i = 0; i < std::size(crown); ++i) {
                outline = std::min(outline, distance_to_segment(p, crown[i], crown[(i + 1) % std::size(crown)]));
            }
            double white = coverage(outline - stroke);
            // Box distance to the bar spanning x 74 to 182 and y 180 to 196. Multiplying by disc
            // then clips the whole drawing to the disc.
            double bar_d = std::max(std::max(74 - p.x, p.x - 182), std::max(180 - p.y, p.y - 196));
            white = std::max(white, coverage(bar_d)) * disc;
            unsigned char* px = &pixels[(static_cast<std::size_t>(y) * N + x) * 4];
            // Blue disc (#2563eb) with the white drawing on top.
            px[0] = static_cast<unsigned char>(std::lround(0x25 + (255 - 0x25) * white));
            px[1] = static_cast<unsigned char>(std::lround(0x63 + (255 - 0x63) * white));
            px[2] = static_cast<unsigned char>(std::lround(0xeb + (255 - 0xeb) * white));
            px[3] = static_cast<unsigned char>(std::lround(255 * disc));
        }
    }
    return pixels;
}

}  // namespace

std::span<const unsigned char> window_icon_rgba() {
    // Rendered on the first call only; the static array outlives every span returned.
    static const std::array<unsigned char, N * N * 4> pixels = render();
    return pixels;
}

}  // namespace launcher::config
