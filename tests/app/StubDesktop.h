#pragma once
// A desktop that records what the views ask of it instead of opening programs. With `fails` set it
// answers every request as a desktop without the program would.

#include <filesystem>
#include <vector>

#include <QUrl>

#include "app/DesktopActions.h"
#include "editor/FileManager.h"

namespace cvl::test {

class StubDesktop : public DesktopActions {
public:
    void openUrl(const QUrl& url, Failed failed) override {
        opened.push_back(url);
        if (fails && failed) failed(noMailProgramText());
    }
    void reveal(const std::filesystem::path& folder, Failed failed) override {
        revealed.push_back(folder);
        if (fails && failed) failed(cannotShowText(folder));
    }

    std::vector<QUrl> opened;
    std::vector<std::filesystem::path> revealed;
    bool fails = false;
};

}  // namespace cvl::test
