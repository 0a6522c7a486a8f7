#include "screenroom.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QSizeF>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>
#include <wayland-client.h>

namespace ScreenRoom {

namespace {

// One screen as the compositor describes it.
struct Output
{
    QPoint position;
    QSize mode; // in device pixels, as the screen's hardware has it
    int transform = WL_OUTPUT_TRANSFORM_NORMAL;
    int scale = 1;
};
using Outputs = std::vector<std::unique_ptr<Output>>;

// What a connection learns of the screens, with the objects it asks them
// through (gone before the connection is).
struct Screens
{
    Outputs outputs;
    std::vector<std::unique_ptr<wl_output, decltype(&wl_output_destroy)>> proxies;
};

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
    if (std::strcmp(interface, wl_output_interface.name) != 0)
        return;
    // Version 2 has the scale; later ones add nothing asked for here.
    auto *screens = static_cast<Screens *>(data);
    auto *proxy = static_cast<wl_output *>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2U)));
    screens->proxies.emplace_back(proxy, &wl_output_destroy);
    screens->outputs.push_back(std::make_unique<Output>());
    wl_output_add_listener(proxy, &outputListener, screens->outputs.back().get());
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
    if (qEnvironmentVariableIsSet("WAYLAND_SOCKET"))
        return {};
    std::unique_ptr<wl_display, decltype(&wl_display_disconnect)> display(
        wl_display_connect(nullptr), &wl_display_disconnect);
    if (!display)
        return {};
    std::unique_ptr<wl_registry, decltype(&wl_registry_destroy)> registry(
        wl_display_get_registry(display.get()), &wl_registry_destroy);
    Screens screens;
    wl_registry_add_listener(registry.get(), &registryListener, &screens);
    // The first round trip brings the screens, the second what each is.
    if (wl_display_roundtrip(display.get()) < 0 || wl_display_roundtrip(display.get()) < 0)
        return {};
    return std::move(screens.outputs);
}

} // namespace

QSize logicalSize(QSize reported, QSize mode, int scale)
{
    // A logical size that is the mode's own at a scale above 1 is in device
    // pixels: a compositor that lays its screens out in logical pixels says
    // 960x540 there.
    if (scale > 1 && reported == mode)
        return QSize(mode.width() / scale, mode.height() / scale);
    return reported;
}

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

} // namespace ScreenRoom
