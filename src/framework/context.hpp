// What the program hands the framework once, before the event loop: its
// identity, its one window and the stored page. Fixed at build time.
#pragma once

#include "framework/permissions.hpp"
#include "framework/stored_page.hpp"

#include <span>
#include <string>
#include <string_view>

namespace zelvorn::framework {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // where the window starts
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    std::span<const unsigned char> icon_png;  // 32x32 RGBA
};

struct AppContext {
    std::string identifier;
    std::string product_name;
    std::string version;
    WindowConfig window;
    std::span<const StoredFile> page;
    std::span<const Grant> grants;
};

// The scheme and host the stored page is served from; commands are taken
// only from documents under this origin.
inline constexpr std::string_view kPageOrigin = "app://localhost/";

// Builds and checks the context: throws std::runtime_error when a built-in
// part is missing or damaged (no index.html, an icon that does not decode).
AppContext generate_context();

std::span<const unsigned char> window_icon_png();

}  // namespace zelvorn::framework
