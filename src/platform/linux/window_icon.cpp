#include "platform/linux/window_icon.hpp"

#include <cairo.h>
#include <gtk/gtk.h>

namespace kavra::platform::linux_shell {

namespace {

// The star is the theme's mark "M0 -10Q1.8 -1.8 10 0Q1.8 1.8 0 10Q-1.8 1.8 -10 0Q-1.8 -1.8 0 -10Z"
// in the box -10..10; cairo has only cubic curves, so each quadratic one is raised to cubic.
// A margin of one unit keeps the antialiased tips inside the picture.
constexpr double box_half = 11.0;

void quad_to(cairo_t* cr, double x0, double y0, double cx, double cy, double x1, double y1)
{
    cairo_curve_to(cr, x0 + 2.0 / 3.0 * (cx - x0), y0 + 2.0 / 3.0 * (cy - y0), x1 + 2.0 / 3.0 * (cx - x1),
                   y1 + 2.0 / 3.0 * (cy - y1), x1, y1);
}

// A drawn icon surface, or null. The caller destroys it.
cairo_surface_t* draw_icon(int size)
{
    if (size <= 0)
        return nullptr;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, size / (2 * box_half), size / (2 * box_half));
    cairo_translate(cr, box_half, box_half);
    cairo_move_to(cr, 0, -10);
    quad_to(cr, 0, -10, 1.8, -1.8, 10, 0);
    quad_to(cr, 10, 0, 1.8, 1.8, 0, 10);
    quad_to(cr, 0, 10, -1.8, 1.8, -10, 0);
    quad_to(cr, -10, 0, -1.8, -1.8, 0, -10);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, ((window_icon_colour >> 16) & 0xff) / 255.0, ((window_icon_colour >> 8) & 0xff) / 255.0,
                         (window_icon_colour & 0xff) / 255.0);
    cairo_fill(cr);
    bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    if (!drawn) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return surface;
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string window_icon_png(int size)
{
    cairo_surface_t* surface = draw_icon(size);
    if (!surface)
        return {};
    std::string png;
    if (cairo_surface_write_to_png_stream(surface, append_png, &png) != CAIRO_STATUS_SUCCESS)
        png.clear();
    cairo_surface_destroy(surface);
    return png;
}

void set_default_window_icon()
{
    GList* icons = nullptr;
    for (int size : window_icon_sizes) {
        cairo_surface_t* surface = draw_icon(size);
        if (!surface)
            continue;
        if (GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size))
            icons = g_list_append(icons, pixbuf);
        cairo_surface_destroy(surface);
    }
    if (icons)
        gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

}  // namespace kavra::platform::linux_shell
