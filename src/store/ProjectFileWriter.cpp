/*
 * Queues saves under one mutex and lets a single thread encode and write them in turn. `queue_`
 * holds the waiting jobs and `writing_` the target of the one in hand; flush() and discard() wait
 * on these through `changed_`. The lock is released while a job runs, so write() never waits for
 * the disk.
 */
#include "store/ProjectFileWriter.h"

#include <algorithm>

#include "base/Dispatch.h"
#include "store/AtomicFile.h"

namespace cvl {

ProjectFileWriter::ProjectFileWriter()
    : thread_(namedThread("cvl.project.out", [this](std::stop_token stop) { run(stop); })) {}

ProjectFileWriter::~ProjectFileWriter() {
    flush();
    // The stop wakes the writer's wait by itself; the jthread asks for it and joins here.
}

void ProjectFileWriter::write(std::filesystem::path target, Encode encode, Done done) {
    {
        std::lock_guard lock(mutex_);
        auto same = std::find_if(queue_.begin(), queue_.end(), [&](const Job& j) { return j.target == target; });
        // The merged job keeps its place in the queue. A job already being written has left the
        // queue, so a newer save of that file becomes a job of its own.
        if (same != queue_.end()) {
            same->encode = std::move(encode);
            same->done.push_back(std::move(done));
        } else {
            Job job{std::move(target), std::move(encode), {}};
            job.done.push_back(std::move(done));
            queue_.push_back(std::move(job));
        }
    }
    // The writer, flush() and discard() share this condition; waking just one waiter could miss
    // the writer.
    changed_.notify_all();
}

void ProjectFileWriter::discard(const std::filesystem::path& folder) {
    auto inside = [&folder](const std::filesystem::path& p) { return !p.empty() && p.parent_path() == folder; };
    std::unique_lock lock(mutex_);
    std::erase_if(queue_, [&](const Job& j) { return inside(j.target); });
    changed_.wait(lock, [&] { return !inside(writing_); });
}

void ProjectFileWriter::flush() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && writing_.empty(); });
}

std::size_t ProjectFileWriter::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + (writing_.empty() ? 0 : 1);
}

void ProjectFileWriter::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A stop also ends this wait, but jobs still queued are taken first.
        changed_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (queue_.empty()) return;  // stop asked and nothing left
        Job job = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so flush() and pending() never take an unfinished
        // job for a finished one.
        writing_ = job.target;
        lock.unlock();
        std::exception_ptr error;
        try {
            const std::string text = job.encode();
            writeFileAtomically(job.target, text);
        } catch (...) {
            error = std::current_exception();
        }
        for (auto& done : job.done) {
            try {
                if (done) done(error);
            } catch (...) {}  // a notice that throws must not end the writer
        }
        lock.lock();
        // Cleared after the callbacks, which is why flush() returns only once they have run.
        writing_.clear();
        changed_.notify_all();
    }
}

}  // namespace cvl
