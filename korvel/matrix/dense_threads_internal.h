// What the threaded drivers of the dense side share: BLAS runs on one thread
// inside tile workers while a threaded run is on.
#pragma once

extern "C" {
int openblas_get_num_threads(void);
void openblas_set_num_threads(int);
}

// Sets the BLAS library to one thread for its lifetime when on, and restores
// the caller's thread count afterwards.
class OpenBlasSingleThread {
  public:
    explicit OpenBlasSingleThread(bool on) : saved_(on ? openblas_get_num_threads() : 0) {
        if (saved_ > 1) openblas_set_num_threads(1);
    }
    ~OpenBlasSingleThread() {
        if (saved_ > 1) openblas_set_num_threads(saved_);
    }
    OpenBlasSingleThread(const OpenBlasSingleThread&) = delete;
    OpenBlasSingleThread& operator=(const OpenBlasSingleThread&) = delete;

  private:
    int saved_;
};
