#pragma once
// How a request to quit proceeds, by the recording controller's phase at the moment of the request:
// idle or counting down: quit at once (a countdown never becomes a recording, and the folder made
// for it is removed); recording: stop and
// save the recording, then quit; finishing (saving): wait for the phase to change and quit once
// the save is done, however long it takes. A request while an earlier one waits adds nothing.
//
// Main thread.

#include <functional>

#include <QCoroTask>
#include <QObject>

namespace cvl {

class Recorder;

class QuitRule : public QObject {
    Q_OBJECT

public:
    // `quitNow` ends the application (the editor writes its pending changes on the way out).
    QuitRule(Recorder& recorder, std::function<void()> quitNow, QObject* parent = nullptr);

    void request();
    // A quit waits for a recording to be stopped or saved.
    bool pending() const { return pending_; }

private:
    void dropUnstartedRecording();
    QCoro::Task<> stopThenQuit();
    QCoro::Task<> waitThenQuit();

    Recorder& recorder_;
    std::function<void()> quitNow_;
    bool pending_ = false;
};

}  // namespace cvl
