/*
 * Draws a run with cairo and writes it as SVG or PNG. draw_run picks the surface by the file
 * name's ending, sizes it from the floor and passes a context to draw, which paints from back to
 * front: floor, bands, obstacles, car, path, marks, title. Painter turns floor millimetres into
 * pixels. The steps share the context's colour, line width and current path, so the order of the
 * calls matters. The world, path and marks pointers must be set; the body may be null.
 */
#include "world/picture.hpp"
#include "base/errors.hpp"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim::world {

namespace {

struct Painter {
    cairo_t* cr;
    double scale;   // pixels per millimetre
    double margin;  // pixels around the floor
    double floor_h; // mm

    double px(double x) const { return margin + x * scale; }
    // With a floor 1000 mm high, scale 0.5 and margin 10, y = 0 lands at 510 and y = 1000 at 10.
    double py(double y) const { return margin + (floor_h - y) * scale; }  // north up
    void move(Vec2 p) const { cairo_move_to(cr, px(p.x), py(p.y)); }
    void line(Vec2 p) const { cairo_line_to(cr, px(p.x), py(p.y)); }
    void rgb(unsigned hex) const {
        cairo_set_source_rgb(cr, ((hex >> 16) & 255) / 255.0, ((hex >> 8) & 255) / 255.0, (hex & 255) / 255.0);
    }
    // Text in the current colour on a white halo, readable over dark paint too.
    void text(Vec2 p, const std::string& s, double dx = 4, double dy = -4) const {
        // The extra reference keeps the caller's colour alive while the halo's white replaces it
        // as the source; the destroy at the end gives it back.
        cairo_pattern_t* ink = cairo_pattern_reference(cairo_get_source(cr));
        cairo_move_to(cr, px(p.x) + dx, py(p.y) + dy);
        cairo_text_path(cr, s.c_str());
        cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
        cairo_set_line_width(cr, 3);
        // Keeps the glyph outlines for the fill that follows; the ink then covers the inner half
        // of the 3 pixel stroke and leaves 1.5 pixels of halo.
        cairo_stroke_preserve(cr);
        cairo_set_source(cr, ink);
        cairo_fill(cr);
        cairo_pattern_destroy(ink);
    }
    void quad(const Quad& q) const {
        move(q[0]);
        for (int i = 1; i < 4; ++i) line(q[std::size_t(i)]);
        cairo_close_path(cr);
    }
};

constexpr unsigned kLightFloor = 0xf2efe6, kDarkFloor = 0x3a3a3a;
constexpr unsigned kDarkPaint = 0x202020, kLightPaint = 0xfafafa;

void draw(cairo_t* cr, const RunPicture& run, double scale, double margin, double title_h) {
    const World& w = *run.world;
    Painter p{cr, scale, margin, w.height};
    cairo_translate(cr, 0, title_h);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // Round caps and joins give a painted band the shape World::shade_at tests: the points within
    // half the width of a segment.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);

    // Floor.
    p.rgb(w.floor == Shade::Dark ? kDarkFloor : kLightFloor);
    cairo_rectangle(cr, p.px(0), p.py(w.height), w.width * scale, w.height * scale);
    cairo_fill(cr);
    // Lines and tracks.
    for (const Band& b : w.bands) {
        p.rgb(b.shade == Shade::Dark ? kDarkPaint : kLightPaint);
        cairo_set_line_width(cr, b.width * scale);
        p.move(b.points[0]);
        for (std::size_t i = 1; i < b.points.size(); ++i) p.line(b.points[i]);
        if (b.closed) cairo_close_path(cr);
        cairo_stroke(cr);
        // A lone point has no segment to stroke, so it becomes a disc as wide as the band.
        if (b.points.size() == 1) {
            cairo_arc(cr, p.px(b.points[0].x), p.py(b.points[0].y), b.width * scale / 2, 0, 2 * kPi);
            cairo_fill(cr);
        }
    }
    // Obstacles.
    for (const Obstacle& o : w.obstacles) {
        p.rgb(o.kind == Obstacle::Kind::Wall ? 0x6b5b4b : 0xa0703c);
        if (o.kind == Obstacle::Kind::Circle) {
            cairo_arc(cr, p.px(o.centre.x), p.py(o.centre.y), o.radius * scale, 0, 2 * kPi);
            cairo_fill(cr);
        } else {
            // The quads come from World::finish(), so boxes and walls show up only once that has
            // run.
            for (const Quad& q : o.parts) {
                p.quad(q);
                cairo_fill(cr);
            }
        }
        if (o.kind != Obstacle::Kind::Wall) {
            p.rgb(0x000000);
            p.text(o.centre, o.name, -10, 4);
        }
    }
    const auto& path = *run.path;
    // The car where it ended.
    if (!path.empty() && run.body) {
        const Pose end = run.end.value_or(path.back().pose);
        p.quad(run.body->outline(end));
        cairo_set_source_rgba(cr, 1, 1, 1, 0.6);
        cairo_fill_preserve(cr);
        p.rgb(0x000000);
        cairo_set_line_width(cr, 1.5);
        cairo_stroke(cr);
        p.move(end.to_floor({run.body->front, -run.body->width / 2}));
        p.line(end.to_floor({run.body->front + 25, 0}));
        p.line(end.to_floor({run.body->front, run.body->width / 2}));
        cairo_stroke(cr);
    }
    // The path, with a dot every second and a label every five.
    if (!path.empty()) {
        p.rgb(0x1f5fd0);
        cairo_set_line_width(cr, 2);
        p.move(path[0].pose.position());
        // Starts again at path[0]: with a single point this makes a zero-length segment, which
        // round caps turn into a dot.
        for (const auto& q : path) p.line(q.pose.position());
        if (run.end) p.line(run.end->position());
        cairo_stroke(cr);
        double next = std::ceil(path.front().t);
        for (const auto& q : path) {
            // Points come at uneven times, so a dot goes on the first point at or after its
            // second. A point at 1.002 serves second 1 and sets next to 2; after a gap, one at 6.2
            // sets it to 7 and draws a single dot.
            if (q.t < next) continue;
            const long s = std::lround(next);
            cairo_arc(cr, p.px(q.pose.x), p.py(q.pose.y), s % 5 == 0 ? 3.5 : 2, 0, 2 * kPi);
            cairo_fill(cr);
            if (s % 5 == 0) p.text(q.pose.position(), std::to_string(s) + " s");
            next = std::floor(q.t) + 1;
        }
    }
    // Marks.
    for (const Mark& m : *run.marks) {
        const double x = p.px(m.pose.x), y = p.py(m.pose.y);
        if (m.kind == Mark::Kind::Collision || m.kind == Mark::Kind::LeftFloor) {
            p.rgb(0xd02020);
            cairo_set_line_width(cr, 2.5);
            cairo_move_to(cr, x - 6, y - 6);
            cairo_line_to(cr, x + 6, y + 6);
            cairo_move_to(cr, x - 6, y + 6);
            cairo_line_to(cr, x + 6, y - 6);
            cairo_stroke(cr);
        } else {
            p.rgb(m.kind == Mark::Kind::Mode ? 0x138a36 : 0x7a2fa0);
            cairo_move_to(cr, x, y - 7);
            cairo_line_to(cr, x + 6, y + 4);
            cairo_line_to(cr, x - 6, y + 4);
            cairo_close_path(cr);
            cairo_fill(cr);
        }
        char b[32];
        std::snprintf(b, sizeof b, " (%.1f s)", m.t);
        p.text(m.pose.position(), m.what + b, 8, 12);
    }
    // Title.
    cairo_identity_matrix(cr);
    p.rgb(0x000000);
    cairo_set_font_size(cr, 14);
    // The identity matrix has undone the shift by title_h, so this baseline is in page
    // coordinates, inside the strip above the floor.
    cairo_move_to(cr, margin, title_h - 6);
    cairo_show_text(cr, run.title.c_str());
}

}  // namespace

void draw_run(const std::string& file, const RunPicture& run) {
    const bool svg = file.ends_with(".svg"), png = file.ends_with(".png");
    if (!svg && !png) throw OutputError("path picture " + file + ": the name must end in .svg or .png");
    const World& w = *run.world;
    // The longer side of the floor becomes 1000 pixels: 2000 x 1000 mm gives scale 0.5 and a page
    // of 1020 x 544 with margins and title.
    const double scale = 1000.0 / std::max(w.width, w.height);
    const double margin = 10, title_h = 24;
    const double width = w.width * scale + 2 * margin, height = w.height * scale + 2 * margin + title_h;
    cairo_surface_t* s = svg ? cairo_svg_surface_create(file.c_str(), width, height)
                             : cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(std::ceil(width)), int(std::ceil(height)));
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        const std::string e = cairo_status_to_string(cairo_surface_status(s));
        cairo_surface_destroy(s);
        throw OutputError("cannot write path picture " + file + ": " + e);
    }
    cairo_t* cr = cairo_create(s);
    // A new image surface is black and a new SVG page transparent, so both get a white ground
    // first.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    draw(cr, run, scale, margin, title_h);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    cairo_status_t st = CAIRO_STATUS_SUCCESS;
    if (png) st = cairo_surface_write_to_png(s, file.c_str());
    // The PNG has to be written before this, as a finished surface can't be read. An SVG's output
    // is completed here, so its status is taken afterwards.
    cairo_surface_finish(s);
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(s);
    cairo_surface_destroy(s);
    if (st != CAIRO_STATUS_SUCCESS)
        throw OutputError("cannot write path picture " + file + ": " + cairo_status_to_string(st));
}

}  // namespace sim::world
