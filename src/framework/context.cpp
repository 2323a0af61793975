/*
 * Assembles the fixed AppContext for the one window and the stored page, then checks the built-in
 * parts, so a damaged build fails before any window opens.
 */
#include "framework/context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <stdexcept>

namespace zelvorn::framework {

namespace {

void check_icon(std::span<const unsigned char> png) {
    // The stream reads the icon bytes in place with no destroy function, so the span must stay
    // valid while it decodes; it is released right after.
    GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, &error);
    g_object_unref(in);
    if (!pixbuf) {
        std::string why = error ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("the window icon does not decode: " + why);
    }
    // 32 by 32 pixels at 4 bytes each is 4096, so the byte length also rules out padded rows.
    bool ok = gdk_pixbuf_get_width(pixbuf) == 32 && gdk_pixbuf_get_height(pixbuf) == 32 &&
              gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4 &&
              gdk_pixbuf_get_byte_length(pixbuf) == 4096;
    g_object_unref(pixbuf);
    if (!ok) throw std::runtime_error("the window icon is not a 32x32 RGBA image");
}

}  // namespace

AppContext generate_context() {
    AppContext c;
    c.identifier = "com.dravenko.zelvorn";
    c.product_name = "Zelvorn";
    c.version = "2.0.0";
    c.window.label = "main";
    c.window.title = "Zelvorn  -  https://zelvorn.dravenko.com";
#ifdef ZELVORN_DEV_SERVER
    // A development build loads the page from a local server instead of the stored files.
    c.window.url = "http://localhost:1420/";
#else
    c.window.url = std::string(kPageOrigin) + "index.html";
#endif
    c.window.width = 1440;
    c.window.height = 1040;
    c.window.min_width = 1100;
    c.window.min_height = 750;
    c.window.icon_png = window_icon_png();
    c.page = stored_page_files();
    c.grants = main_window_grants();

    if (std::none_of(c.page.begin(), c.page.end(), [](const StoredFile& f) { return f.path == "/index.html"; }))
        throw std::runtime_error("the stored page has no /index.html");
    // The index file is also unpacked once here, so a damaged stored page is reported at start.
    if (!serve_stored("/index.html")) throw std::runtime_error("the stored /index.html does not decompress");
    check_icon(c.window.icon_png);
    return c;
}

}  // namespace zelvorn::framework
