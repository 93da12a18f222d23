/*
 * Supplies the version, the support address and a prefilled mail link from two build-time macros,
 * each with a default here. The link is put together from the other two functions, so it names the
 * same version and address as they return.
 */
#include "app/Support.h"

#include <QUrlQuery>

#ifndef CVL_VERSION
#define CVL_VERSION ""
#endif
#ifndef CVL_SUPPORT_ADDRESS
#define CVL_SUPPORT_ADDRESS "support@corvella.example"
#endif

namespace cvl::Support {

QString version() {
    QString declared = QStringLiteral(CVL_VERSION);
    return declared.isEmpty() ? QStringLiteral("0.1.0") : declared;
}

QString supportAddress() { return QStringLiteral(CVL_SUPPORT_ADDRESS); }

QUrl featureRequestURL() {
    const QString v = version();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("subject"),
                       QStringLiteral("Corvella ") + v + QStringLiteral(": a feature I would like"));
    query.addQueryItem(QStringLiteral("body"), QStringLiteral("What I would like Corvella to do:\n\n\n\n(Corvella ") +
                                                   v + QStringLiteral(", Linux)"));
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    // A mailto URL has no host: the address is its path.
    url.setPath(supportAddress());
    url.setQuery(query);
    if (url.isValid()) return url;
    return QUrl(QStringLiteral("mailto:") + supportAddress());
}

}  // namespace cvl::Support
