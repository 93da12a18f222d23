#include "render/BandPool.h"

#include "base/Cpus.h"

#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Dispatch.h"

namespace cvl::BandPool {

namespace {

struct Job {
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t count = 0;
    unsigned helpersWanted = 0;        // workers that may still join
    std::atomic<std::size_t> next{0};  // next task to hand out
    std::size_t finished = 0;          // guarded by the pool's mutex
    std::exception_ptr failure;        // the first task's exception; guarded by the pool's mutex
    std::condition_variable done;
};

class Pool {
public:
    explicit Pool(unsigned workers) {
        for (unsigned i = 0; i < workers; ++i)
            threads_.push_back(namedThread("cvl.draw.band", [this](std::stop_token stop) { work(stop); }));
    }

    ~Pool() {
        for (auto& t : threads_) t.request_stop();
        wake_.notify_all();
    }

    unsigned workers() const { return unsigned(threads_.size()); }

    void run(std::size_t count, unsigned helpers, const std::function<void(std::size_t)>& task) {
        auto job = std::make_shared<Job>();
        job->task = &task;
        job->count = count;
        job->helpersWanted = std::min<unsigned>(helpers, unsigned(std::min<std::size_t>(count, 1u << 16)));
        {
            std::lock_guard lock(mutex_);
            if (job->helpersWanted > 0) queue_.push_back(job);
        }
        wake_.notify_all();
        std::exception_ptr failure;
        const std::size_t mine = drain(*job, failure);
        std::unique_lock lock(mutex_);
        job->finished += mine;
        if (failure && !job->failure) job->failure = failure;
        // Nobody joins once the caller is past its share: a helper that has not started yet would
        // only find an exhausted counter.
        std::erase(queue_, job);
        job->done.wait(lock, [&] { return job->finished == job->count; });
        if (job->failure) std::rethrow_exception(job->failure);
    }

private:
    // Runs tasks until none is left; returns how many it ran. A task that throws still counts
    // as run, so the job ends; its exception is kept for the caller.
    static std::size_t drain(Job& job, std::exception_ptr& failure) {
        std::size_t ran = 0;
        for (;;) {
            const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= job.count) return ran;
            try {
                (*job.task)(i);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
            ++ran;
        }
    }

    void work(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, stop, [&] { return !queue_.empty(); });
            if (stop.stop_requested()) return;
            std::shared_ptr<Job> job = queue_.front();
            if (--job->helpersWanted == 0) queue_.pop_front();
            lock.unlock();
            std::exception_ptr failure;
            const std::size_t ran = drain(*job, failure);
            lock.lock();
            job->finished += ran;
            if (failure && !job->failure) job->failure = failure;
            if (job->finished == job->count) job->done.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::jthread> threads_;
};

// The calling thread alone, with the pool's rule for a task that throws: the rest still run.
void runInOrder(std::size_t count, const std::function<void(std::size_t)>& task) {
    std::exception_ptr failure;
    for (std::size_t i = 0; i < count; ++i) {
        try {
            task(i);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

Pool& pool() {
    // Made once, never destroyed: workers may still be parked when static destructors run.
    static Pool* p = new Pool(std::max(1u, defaultThreads()) - 1);
    return *p;
}

}  // namespace

unsigned defaultThreads() { return usableCpus(); }

void run(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task) {
    if (count == 0) return;
    if (threads <= 1 || count == 1 || pool().workers() == 0) {
        runInOrder(count, task);
        return;
    }
    Pool& p = pool();
    p.run(count, std::min(threads - 1, p.workers()), task);
}

}  // namespace cvl::BandPool
