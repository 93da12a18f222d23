#pragma once
// The one owner for objects of the C libraries below us (FFmpeg, libimagequant, giflib, xcb,
// PulseAudio): a move-only std::unique_ptr that releases through the library's own function.

#include <memory>

namespace cvl {

// Releases through `Fn`, whichever of the two shapes it has: `void f(T*)`, or `void f(T**)` that
// also nulls the pointer. (A release function taking `void*` for a pointer to the pointer, as
// av_freep does, does not fit: it would be handed the object itself.)
template <auto Fn>
struct Free {
    template <class T>
    void operator()(T* p) const noexcept {
        if constexpr (requires { Fn(p); }) {
            Fn(p);
        } else {
            Fn(&p);
        }
    }
};

template <class T, auto Fn>
using Owner = std::unique_ptr<T, Free<Fn>>;

}  // namespace cvl
