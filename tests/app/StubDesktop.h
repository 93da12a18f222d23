#pragma once
// A desktop that records what the views ask of it instead of opening programs.

#include <filesystem>
#include <vector>

#include <QUrl>

#include "app/DesktopActions.h"

namespace cvl::test {

class StubDesktop : public DesktopActions {
public:
    void openUrl(const QUrl& url) override { opened.push_back(url); }
    void reveal(const std::filesystem::path& folder) override { revealed.push_back(folder); }

    std::vector<QUrl> opened;
    std::vector<std::filesystem::path> revealed;
};

}  // namespace cvl::test
