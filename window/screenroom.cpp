#include "screenroom.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QSizeF>

#ifdef BLOCKEDIT_WAYLAND_SCREENS
#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <vector>
#include <wayland-client.h>
#endif

namespace ScreenRoom {

#ifdef BLOCKEDIT_WAYLAND_SCREENS
namespace {

// The Wayland client library's calls, taken from the copy Qt's Wayland
// platform has loaded. The program does not link the library, so it costs
// nothing where Qt draws on anything else. (The protocol's requests are
// made as the library's own header makes them.)
struct WaylandClient
{
    decltype(&wl_display_connect) connect = nullptr;
    decltype(&wl_display_disconnect) disconnect = nullptr;
    decltype(&wl_display_roundtrip) roundtrip = nullptr;
    decltype(&wl_proxy_marshal_flags) marshalFlags = nullptr;
    decltype(&wl_proxy_get_version) version = nullptr;
    decltype(&wl_proxy_add_listener) addListener = nullptr;
    decltype(&wl_proxy_destroy) destroy = nullptr;
    const wl_interface *registryInterface = nullptr;
    const wl_interface *outputInterface = nullptr;

    template<typename T> static bool take(void *library, const char *name, T *to)
    {
        *to = reinterpret_cast<T>(dlsym(library, name));
        return *to != nullptr;
    }

    // False where the library is not loaded, or lacks a call.
    bool load()
    {
        void *library = dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_NOLOAD);
        if (!library)
            return false;
        const bool loaded = take(library, "wl_display_connect", &connect)
            && take(library, "wl_display_disconnect", &disconnect)
            && take(library, "wl_display_roundtrip", &roundtrip)
            && take(library, "wl_proxy_marshal_flags", &marshalFlags)
            && take(library, "wl_proxy_get_version", &version)
            && take(library, "wl_proxy_add_listener", &addListener)
            && take(library, "wl_proxy_destroy", &destroy)
            && take(library, "wl_registry_interface", &registryInterface)
            && take(library, "wl_output_interface", &outputInterface);
        // Qt's platform keeps it loaded.
        dlclose(library);
        return loaded;
    }
};

// One screen as the compositor describes it.
struct Output
{
    QPoint position;
    QSize mode; // in device pixels, as the screen's hardware has it
    int transform = WL_OUTPUT_TRANSFORM_NORMAL;
    int scale = 1;
};
using Outputs = std::vector<std::unique_ptr<Output>>;

// What a connection learns of the screens, and the objects it asks them
// through.
struct Screens
{
    const WaylandClient *client = nullptr;
    Outputs outputs;
    std::vector<wl_proxy *> proxies;
};

wl_proxy *proxyOf(void *object) { return static_cast<wl_proxy *>(object); }

void outputGeometry(void *data, wl_output *, int32_t x, int32_t y, int32_t, int32_t, int32_t,
    const char *, const char *, int32_t transform)
{
    auto *output = static_cast<Output *>(data);
    output->position = QPoint(x, y);
    output->transform = transform;
}

void outputMode(void *data, wl_output *, uint32_t flags, int32_t width, int32_t height, int32_t)
{
    if (flags & WL_OUTPUT_MODE_CURRENT)
        static_cast<Output *>(data)->mode = QSize(width, height);
}

void outputScale(void *data, wl_output *, int32_t factor)
{
    static_cast<Output *>(data)->scale = factor;
}

void outputDone(void *, wl_output *) { }

const wl_output_listener outputListener = [] {
    wl_output_listener listener {};
    listener.geometry = &outputGeometry;
    listener.mode = &outputMode;
    listener.done = &outputDone;
    listener.scale = &outputScale;
    return listener;
}();

void registryGlobal(
    void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    auto *screens = static_cast<Screens *>(data);
    const WaylandClient &client = *screens->client;
    if (std::strcmp(interface, client.outputInterface->name) != 0)
        return;
    // Version 2 has the scale; later ones add nothing asked for here.
    const uint32_t bound = std::min(version, 2U);
    wl_proxy *output = client.marshalFlags(proxyOf(registry), WL_REGISTRY_BIND,
        client.outputInterface, bound, 0, name, client.outputInterface->name, bound, nullptr);
    if (!output)
        return;
    screens->proxies.push_back(output);
    screens->outputs.push_back(std::make_unique<Output>());
    // (The listener's calls are wl_output_listener's, as the library's own
    // wl_output_add_listener passes them.)
    client.addListener(output,
        reinterpret_cast<void (**)()>(const_cast<wl_output_listener *>(&outputListener)),
        screens->outputs.back().get());
}

void registryGlobalRemove(void *, wl_registry *, uint32_t) { }

const wl_registry_listener registryListener = [] {
    wl_registry_listener listener {};
    listener.global = &registryGlobal;
    listener.global_remove = &registryGlobalRemove;
    return listener;
}();

// The compositor's screens, over a short connection of the program's own:
// Qt's own connection is not to be shared without its private API. None
// where the compositor handed this program a connection (WAYLAND_SOCKET),
// which is Qt's alone.
Outputs waylandOutputs()
{
    WaylandClient client;
    if (qEnvironmentVariableIsSet("WAYLAND_SOCKET") || !client.load())
        return {};
    std::unique_ptr<wl_display, decltype(client.disconnect)> display(
        client.connect(nullptr), client.disconnect);
    if (!display)
        return {};
    wl_proxy *registry = client.marshalFlags(proxyOf(display.get()), WL_DISPLAY_GET_REGISTRY,
        client.registryInterface, client.version(proxyOf(display.get())), 0, nullptr);
    if (!registry)
        return {};
    Screens screens;
    screens.client = &client;
    client.addListener(registry,
        reinterpret_cast<void (**)()>(const_cast<wl_registry_listener *>(&registryListener)),
        &screens);
    // The first round trip brings the screens, the second what each is.
    const bool answered =
        client.roundtrip(display.get()) >= 0 && client.roundtrip(display.get()) >= 0;
    for (wl_proxy *output : screens.proxies)
        client.destroy(output);
    client.destroy(registry);
    return answered ? std::move(screens.outputs) : Outputs();
}

// A screen's logical size, from the one Qt has, the mode in device pixels
// (turned as the screen is) and the scale. A logical size that is the mode's
// own at a scale above 1 is in device pixels: a compositor that lays its
// screens out in logical pixels says 960x540 there.
QSize logicalSize(QSize reported, QSize mode, int scale)
{
    if (scale > 1 && reported == mode)
        return QSize(mode.width() / scale, mode.height() / scale);
    return reported;
}

} // namespace

QSize availableSize(const QScreen *screen)
{
    const QSize available = screen->availableGeometry().size();
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return available;
    const Outputs outputs = waylandOutputs();
    const QRect geometry = screen->geometry();
    for (const auto &output : outputs) {
        // Screens are told apart by where they are.
        if (outputs.size() > 1 && output->position != geometry.topLeft())
            continue;
        const bool turned = output->transform % 2 == 1; // 90 or 270 degrees
        const QSize mode = turned ? output->mode.transposed() : output->mode;
        // Qt's geometry is in its own device-independent pixels, which
        // QT_SCALE_FACTOR may scale further than the compositor does.
        const qreal ownScale = screen->devicePixelRatio() / output->scale;
        const QSize reported = (QSizeF(geometry.size()) * ownScale).toSize();
        const QSize logical = logicalSize(reported, mode, output->scale);
        return available.boundedTo((QSizeF(logical) / ownScale).toSize());
    }
    return available;
}

#else

QSize availableSize(const QScreen *screen) { return screen->availableGeometry().size(); }

#endif

} // namespace ScreenRoom
