#pragma once

#include <memory>

#include <glib-object.h>

namespace Platform {

// Owns one reference to a GLib object (image-library images, operations, sources and targets).
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using GObjectRef = std::unique_ptr<T, GObjectUnref>;

} // namespace Platform
