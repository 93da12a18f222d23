#pragma once
// Owners for xcb objects, and the few property reads the screen code repeats. Internal to
// src/platform; the rest of the program sees plain value types.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/Owner.h"

namespace cvl::xcb {

// Every xcb reply and error is malloc'ed by xcb and freed with free().
inline void freeReply(void* p) { std::free(p); }
template <class T>
using Reply = Owner<T, freeReply>;
using Error = Owner<xcb_generic_error_t, freeReply>;

// One connection to the X server, with its default screen. Throws MediaError
// (noDevice) when the display cannot be opened. Not shared between threads: each thread that
// talks to X makes its own.
class Connection {
public:
    explicit Connection(const char* displayName = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return conn_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    int screenNumber() const { return screenNumber_; }
    bool failed() const { return xcb_connection_has_error(conn_) != 0; }

    xcb_atom_t atom(const char* name, bool onlyIfExists = false) const;
    std::string atomName(xcb_atom_t atom) const;

    // Property reads; empty/nullopt when the property is missing or of another type.
    std::optional<std::vector<std::uint32_t>> cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) const;
    std::optional<std::string> text(xcb_window_t w, xcb_atom_t prop) const;   // UTF8_STRING or STRING
    std::vector<std::string> strings(xcb_window_t w, xcb_atom_t prop) const;  // NUL-separated list

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    int screenNumber_ = 0;
};

// The top-level window (a child of the root) that holds `window`: the window manager's frame when
// one reparents it, the window itself otherwise. Nullopt when the window no longer exists.
std::optional<xcb_window_t> topLevelOf(const Connection& c, xcb_window_t window);

}  // namespace cvl::xcb
