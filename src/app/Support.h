#pragma once
// Facts about the application that the shell shows: its version and the feature-request mail link.
// Both are computed anew on every read. Main thread or any thread: nothing here holds state.

#include <QString>
#include <QUrl>

namespace cvl::Support {

// The project's version as the build declares it; "0.1.0" when the build declares none.
QString version();

// The support mailbox that feature requests and questions go to: a setting of the build
// (the CMake cache entry CVL_SUPPORT_ADDRESS).
QString supportAddress();

// "mailto:" + supportAddress() with a subject and body that name the application and its version,
// each value percent-encoded for the query of a URL (spaces %20, line feeds %0A). Falls back to the
// bare "mailto:" link of the address when the full one cannot be made.
QUrl featureRequestURL();

}  // namespace cvl::Support
