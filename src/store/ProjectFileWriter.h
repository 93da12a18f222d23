#pragma once
// Writes project files on a thread of its own, so that saving a large project never holds the
// thread that asked for it. One job at a time, in the order asked; a job waiting for a file that
// a newer job replaces is dropped (the newer content wins, and both are told the newer outcome).
// Each job's text is made on the writing thread by its `encode` and put in place with
// writeFileAtomically (store/AtomicFile.h), so a crash never leaves a half-written file.
//
// Threads: write, discard, flush and pending may be called from any thread. `done` runs on the
// writing thread after the file is in place (no error) or after encoding or writing failed (the
// exception); it must only hand the news on. The destructor writes everything still queued, then
// joins the thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cvl {

class ProjectFileWriter {
public:
    using Encode = std::function<std::string()>;
    using Done = std::function<void(std::exception_ptr)>;

    ProjectFileWriter();
    ~ProjectFileWriter();
    ProjectFileWriter(const ProjectFileWriter&) = delete;
    ProjectFileWriter& operator=(const ProjectFileWriter&) = delete;

    void write(std::filesystem::path target, Encode encode, Done done);
    // Forgets the queued jobs whose target lies in `folder` (their `done` is never called) and
    // waits for such a job already being written. For a folder about to be removed.
    void discard(const std::filesystem::path& folder);
    // Blocks until every job asked for before the call has finished and its `done` has run.
    void flush();
    // Jobs queued or being written.
    std::size_t pending() const;

private:
    struct Job {
        std::filesystem::path target;
        Encode encode;
        std::vector<Done> done;
    };
    void run(std::stop_token stop);

    mutable std::mutex mutex_;
    // Waits on the stop token too: a stop asked for between the writer's look at the queue and its
    // sleep would otherwise go unheard, and the join at destruction would never return.
    std::condition_variable_any changed_;
    std::deque<Job> queue_;
    std::filesystem::path writing_;  // the target of the job being written; empty when idle
    std::jthread thread_;            // last: it starts once the members it uses exist
};

}  // namespace cvl
