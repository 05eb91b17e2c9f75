// Screen capture of the first monitor the display lists, read back from the X server's root window.
#include "platform/gtk/desktop_gtk.hpp"

#include <cstring>

namespace kestrune::gtk {

namespace {

    // Tight RGBA rows from a pixbuf that may pad its rows and may lack alpha (the root window has none).
    Result<RgbaImage> rgba_from_pixbuf(GdkPixbuf* shot)
    {
        GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(shot) ? GDK_PIXBUF(g_object_ref(shot))
                                                         : gdk_pixbuf_add_alpha(shot, FALSE, 0, 0, 0);
        if (!rgba)
            return fail("the screen image could not be converted to RGBA");
        if (gdk_pixbuf_get_n_channels(rgba) != 4 || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
            g_object_unref(rgba);
            return fail("the screen image is not 8-bit RGBA");
        }
        RgbaImage image;
        image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
        image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
        const std::size_t row_bytes = std::size_t { image.width } * 4;
        const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
        const guchar* source = gdk_pixbuf_read_pixels(rgba);
        image.pixels.resize(row_bytes * image.height);
        for (std::size_t y = 0; y < image.height; ++y)
            std::memcpy(image.pixels.data() + y * row_bytes, source + y * stride, row_bytes);
        g_object_unref(rgba);
        return image;
    }

} // namespace

void capture_first_monitor(std::function<void(Result<RgbaImage>)> done)
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display || gdk_display_get_n_monitors(display) < 1) {
        done(fail(std::string(NO_SCREEN_FOUND_ERROR)));
        return;
    }
    GdkMonitor* monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area {};
    gdk_monitor_get_geometry(monitor, &area);
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    // Coordinates are logical; the pixbuf comes back at the physical size (logical size times the scale).
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
    if (!shot) {
        done(fail("the screen could not be captured"));
        return;
    }
    auto image = rgba_from_pixbuf(shot);
    g_object_unref(shot);
    done(std::move(image));
}

} // namespace kestrune::gtk
