// The BLAS library's own threads. Routines that split their work over the
// host's threads run each tile's BLAS call on one BLAS thread, so a tile gives
// the same bits whichever thread runs it and the cores are not oversubscribed.
#pragma once

extern "C" {
int openblas_get_num_threads(void);
void openblas_set_num_threads(int);
}

namespace ovr::numeric {

// Sets the BLAS library to one thread for its lifetime when on, and restores
// the caller's thread count afterwards.
class BlasSingleThread {
  public:
    explicit BlasSingleThread(bool on) : saved_(on ? openblas_get_num_threads() : 0) {
        if (saved_ > 1) openblas_set_num_threads(1);
    }
    ~BlasSingleThread() {
        if (saved_ > 1) openblas_set_num_threads(saved_);
    }
    BlasSingleThread(const BlasSingleThread&) = delete;
    BlasSingleThread& operator=(const BlasSingleThread&) = delete;

  private:
    int saved_;
};

}  // namespace ovr::numeric
