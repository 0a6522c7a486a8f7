// A Wayland server with one screen and nothing else, which lists every mode
// the screen has, as compositors on real hardware may: the mode in use is
// neither the first listed nor the last. The scaling test asks it for its
// screen as the window asks a compositor, to see that the window takes the
// mode in use.
//   listedmodes SOCKET SCALE MODE...   (a mode is WxH, the one in use *WxH)
// It says "ready" once its socket is there, and serves until it is ended.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <wayland-server.h>

namespace {

struct Mode
{
    int width = 0;
    int height = 0;
    bool current = false;
};

struct Screen
{
    int scale = 1;
    std::vector<Mode> modes;
};

void bindOutput(wl_client *client, void *data, uint32_t version, uint32_t id)
{
    const auto *screen = static_cast<const Screen *>(data);
    const int bound = int(std::min(version, 2U));
    wl_resource *output = wl_resource_create(client, &wl_output_interface, bound, id);
    if (!output) {
        wl_client_post_no_memory(client);
        return;
    }
    // (Version 2 of wl_output has no requests.)
    wl_resource_set_implementation(output, nullptr, nullptr, nullptr);
    wl_output_send_geometry(output, 0, 0, 530, 300, WL_OUTPUT_SUBPIXEL_UNKNOWN, "blockedit",
        "listed modes", WL_OUTPUT_TRANSFORM_NORMAL);
    for (const Mode &mode : screen->modes) {
        const uint32_t flags = mode.current ? uint32_t(WL_OUTPUT_MODE_CURRENT) : 0;
        wl_output_send_mode(output, flags, mode.width, mode.height, 60000);
    }
    if (bound >= 2) {
        wl_output_send_scale(output, screen->scale);
        wl_output_send_done(output);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: listedmodes SOCKET SCALE MODE...\n");
        return 2;
    }
    Screen screen;
    screen.scale = std::atoi(argv[2]);
    for (int i = 3; i < argc; ++i) {
        Mode mode;
        const char *text = argv[i];
        mode.current = text[0] == '*';
        if (std::sscanf(text + (mode.current ? 1 : 0), "%dx%d", &mode.width, &mode.height) != 2) {
            std::fprintf(stderr, "listedmodes: no mode %s\n", text);
            return 2;
        }
        screen.modes.push_back(mode);
    }
    wl_display *display = wl_display_create();
    if (!display || wl_display_add_socket(display, argv[1]) != 0) {
        std::fprintf(stderr, "listedmodes: no socket %s\n", argv[1]);
        return 1;
    }
    if (!wl_global_create(display, &wl_output_interface, 2, &screen, &bindOutput))
        return 1;
    std::puts("ready");
    std::fflush(stdout);
    wl_display_run(display);
    wl_display_destroy(display);
    return 0;
}
