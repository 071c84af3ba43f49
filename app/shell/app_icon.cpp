/*
 * Paints the envelope icon with cairo at a requested pixel size and gives GTK a set of these
 * pictures as the default window icon. The shapes are laid out once on a fixed grid and scaled, so
 * a size changes only the scale factor. Each picture is drawn on an image surface, turned into a
 * pixbuf, and the surface is then freed.
 */
#include "shell/app_icon.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cmath>

namespace orvan::shell {

namespace {

// The logo's colours on a light background, as the pages draw it.
constexpr double kPlate[] = {0xC6 / 255.0, 0x28 / 255.0, 0x28 / 255.0};
constexpr double kPaper[] = {1.0, 1.0, 1.0};

void rounded_rectangle(cairo_t* cr, double x, double y, double width, double height,
                       double radius) {
    // Without a new sub-path, cairo would draw a line from an earlier current point to the first
    // arc. Between arcs that line is wanted: it forms the straight sides.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + width - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, y + height - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void set_colour(cairo_t* cr, const double (&rgb)[3]) {
    cairo_set_source_rgb(cr, rgb[0], rgb[1], rgb[2]);
}

} // namespace

framework::GObjectPtr<GdkPixbuf> app_icon_picture(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    // Drawn on the logo's 64-unit grid.
    cairo_scale(cr, size / 64.0, size / 64.0);
    // At size 16 the scale is 0.25, so this plate runs from pixel 0.5 to 15.5.
    rounded_rectangle(cr, 2, 2, 60, 60, 14);
    set_colour(cr, kPlate);
    cairo_fill(cr);
    rounded_rectangle(cr, 12, 19, 40, 28, 4);
    set_colour(cr, kPaper);
    cairo_fill(cr);
    // The flap, meeting in the "O" of the name.
    cairo_move_to(cr, 13, 21);
    cairo_line_to(cr, 32, 35);
    cairo_line_to(cr, 51, 21);
    cairo_set_line_width(cr, 3.2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    set_colour(cr, kPlate);
    cairo_stroke(cr);
    cairo_arc(cr, 32, 35, 4.2, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    // Pending drawing must reach the surface's memory before its pixels are copied into the
    // pixbuf.
    cairo_surface_flush(surface);
    framework::GObjectPtr<GdkPixbuf> picture(
        gdk_pixbuf_get_from_surface(surface, 0, 0, size, size));
    cairo_surface_destroy(surface);
    return picture;
}

void set_default_window_icon() {
    // Owns the pictures while the list below only borrows their pointers, which is why the list is
    // freed without releasing its elements.
    std::vector<framework::GObjectPtr<GdkPixbuf>> pictures;
    GList* list = nullptr;
    for (int size : kAppIconSizes) {
        pictures.push_back(app_icon_picture(size));
        if (pictures.back())
            list = g_list_append(list, pictures.back().get());
    }
    // GTK takes its own references.
    gtk_window_set_default_icon_list(list);
    g_list_free(list);
}

} // namespace orvan::shell
