// Floating-point exception scope of the BLAS wrappers.
#pragma once

#include <cfenv>

namespace ovr::numeric::blas {

// Masks every floating-point exception for its lifetime (clearing the flags
// the caller had raised so far) and, on leaving, restores the caller's
// environment and raises the exceptions the enclosed code produced. With
// traps enabled by the caller, the trap thus fires after the library call,
// in the caller's thread, never inside the library.
//
// Scopes nest: only the outermost scope of a thread saves and restores the
// environment, the inner ones cost a counter. A loop of many small library
// calls (a pass over thousands of subjects) opens one scope around the whole
// loop, and its exceptions surface when the loop ends.
class FpExceptionScope {
  public:
    FpExceptionScope() : outer_(depth()++ == 0) {
        if (outer_) feholdexcept(&saved_);
    }
    ~FpExceptionScope() {
        --depth();
        if (!outer_) return;
        const int raised = fetestexcept(FE_ALL_EXCEPT);
        fesetenv(&saved_);
        if (raised != 0) feraiseexcept(raised);
    }
    FpExceptionScope(const FpExceptionScope&) = delete;
    FpExceptionScope& operator=(const FpExceptionScope&) = delete;

  private:
    static int& depth() {
        thread_local int open = 0;
        return open;
    }
    bool outer_;
    fenv_t saved_;
};

}  // namespace ovr::numeric::blas
