// A runner over threads that live as long as the runner, as the host's thread
// pool keeps its threads: jobs go to waiting workers and the caller waits for
// the last one. The test runner that starts a thread per job measures thread
// start-up instead of the work.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/numeric/sweep_parallel.h"

namespace ovr::bench {

class PersistentRunner {
  public:
    explicit PersistentRunner(int threads) : threads_(threads) {
        for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~PersistentRunner() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }
    PersistentRunner(const PersistentRunner&) = delete;
    PersistentRunner& operator=(const PersistentRunner&) = delete;

    numeric::ParallelRunner runner() {
        numeric::ParallelRunner r;
        r.run = &PersistentRunner::run;
        r.context = this;
        r.threads = threads_;
        return r;
    }

  private:
    static int run(void* context, int jobs, numeric::ParallelJobFn job, void* arg) {
        auto* self = static_cast<PersistentRunner*>(context);
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->job_ = job;
        self->arg_ = arg;
        self->next_ = 0;
        self->jobs_ = jobs;
        self->left_ = jobs;
        ++self->round_;
        self->wake_.notify_all();
        self->done_.wait(lock, [self] { return self->left_ == 0; });
        return 0;
    }
    void work() {
        long seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || (round_ != seen && next_ < jobs_); });
            if (stop_) return;
            while (next_ < jobs_) {
                const int j = next_++;
                lock.unlock();
                job_(arg_, j);
                lock.lock();
                if (--left_ == 0) done_.notify_one();
            }
            seen = round_;
        }
    }

    int threads_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    numeric::ParallelJobFn job_ = nullptr;
    void* arg_ = nullptr;
    int next_ = 0, jobs_ = 0, left_ = 0;
    long round_ = 0;
    bool stop_ = false;
};

}  // namespace ovr::bench
