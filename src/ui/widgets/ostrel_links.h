#pragma once

#include <QString>

// Addresses the window links to.
namespace OstrelLinks {

inline QString webSite() {
    return QStringLiteral("https://ostrel.cloud");
}
inline QString webSiteHost() {
    return QStringLiteral("ostrel.cloud");
}
// Setting up Bambu and Prusa printers with the bridge, on the maker's training site.
inline QString setupGuide() {
    return QStringLiteral("https://learn.brevant.com/roredi-setup");
}

} // namespace OstrelLinks
