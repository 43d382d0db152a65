// The renderer of the dashboard's web view, chosen before the first view exists. Shared by
// norvik-server-app and the browser tests' driver of the same engine, so both draw alike.
#pragma once

#include <QByteArray>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>

namespace norvik::app {

// True when OpenGL is drawn by the CPU (Mesa's llvmpipe or softpipe, SwiftShader), or missing.
inline bool software_opengl() {
    QOpenGLContext context;
    if (!context.create()) return true;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!context.makeCurrent(&surface)) return true;
    const auto* name = context.functions()->glGetString(GL_RENDERER);
    const QByteArray renderer =
        name ? QByteArray(reinterpret_cast<const char*>(name)).toLower() : "";
    context.doneCurrent();
    for (const char* software :
         {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"})
        if (renderer.contains(software)) return true;
    return renderer.isEmpty();
}

// On OpenGL drawn by the CPU, Qt composes the whole window through the GL rasterizer for every
// frame of the web view (one tick of a clock on the page): about 45 ms of CPU a frame under
// Xvfb. Qt Quick's software renderer, with the engine's software compositor that Qt WebEngine
// then picks, draws the same pixels, only where they changed, in about 5 ms. Needs a
// QGuiApplication; a renderer chosen through Qt's environment variables is kept.
inline void choose_scene_graph() {
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") ||
        qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    if (software_opengl()) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace norvik::app
