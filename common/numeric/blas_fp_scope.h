// Floating-point exception scope of the BLAS wrappers.
#pragma once

#include <cfenv>

namespace ovr::numeric::blas {

// Masks every floating-point exception for its lifetime (clearing the flags
// the caller had raised so far) and, on leaving, restores the caller's
// environment and raises the exceptions the enclosed code produced. With
// traps enabled by the caller, the trap thus fires after the library call,
// in the caller's thread, never inside the library.
class FpExceptionScope {
  public:
    FpExceptionScope() { feholdexcept(&saved_); }
    ~FpExceptionScope() {
        const int raised = fetestexcept(FE_ALL_EXCEPT);
        fesetenv(&saved_);
        if (raised != 0) feraiseexcept(raised);
    }
    FpExceptionScope(const FpExceptionScope&) = delete;
    FpExceptionScope& operator=(const FpExceptionScope&) = delete;

  private:
    fenv_t saved_;
};

}  // namespace ovr::numeric::blas
